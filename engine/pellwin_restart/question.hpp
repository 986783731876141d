#pragma once
// Whether the run-once support restart question is on the PC's screen. While
// it is, the Host injects none of the technician's input, so that the person
// at the PC alone answers it. Set and cleared by the code that shows the question.

#include <atomic>

namespace velmora::pellwin_restart {

inline std::atomic<bool> RESTART_QUESTION_OPEN{false};

}  // namespace velmora::pellwin_restart
