#pragma once
// The move of a Host installed under the former names to the current names, under the
// machine-wide lock and with the relocation journal written before every step, so that any
// later process can complete or undo a move that was interrupted.

#include <chrono>

#include "host/relocation/steps.hpp"

namespace velmora::relocation {

inline constexpr std::chrono::seconds kMoveLockWait{300};
inline constexpr std::chrono::seconds kGuardLockWait{1200};

// `--adopt-legacy` (with `--from-maintenance`: `from_maintenance`): the whole move, its outcome
// written to the event log; answers the exit code, 0 once the move is done.
int adopt_legacy(Machine& m, bool from_maintenance);
// Completes or undoes an interrupted move when the lock is free at once; with `leave_settled`
// a journal in `Committed` or `RolledBack` is left alone too.
Status recover_interrupted_move(Machine& m, bool leave_settled);
// True while the journal shows a move in progress or cannot be read.
bool move_in_progress(Machine& m);
// Before the installer installs or stops the Host: finishes an interrupted move and refuses
// while a Host is registered under the former names.
Status guard_new_install(Machine& m);

Status resume_move(Machine& m, bool keep_files, Relocation& journal);
Status complete_or_undo(Machine& m, bool keep_files, Relocation& journal);

std::string_view phase_name(RelocationPhase phase);

}  // namespace velmora::relocation
