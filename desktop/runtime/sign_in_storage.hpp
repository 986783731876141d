#pragma once
// The Viewer's saved sign-in: one sealed file ("viewer.dpapi", sealed in the
// user's scope) holding {"server","token"}, and a marker beside it
// ("viewer.signed-out") that an explicit sign-out leaves, so that the sealed
// copy is never restored afterwards even when deleting it failed.

#include <filesystem>
#include <string_view>

#include "desktop/runtime/runtime.hpp"
#include "engine/secure_store/secure_store.hpp"

namespace velmora::desktop::runtime {

inline constexpr std::size_t kMaxSavedSignIn = 16384;
inline constexpr std::size_t kSignInTokenSize = 64;
inline constexpr std::string_view kSignedOutMarker = "signed out\n";

// "<folder>/viewer.signed-out" beside "<folder>/viewer.dpapi".
std::filesystem::path signed_out_marker(const std::filesystem::path& saved);

// Seals and saves the sign-in (through a ".pending" file moved into place), deletes the
// marker, and only then makes the token the Runtime's.
Status save_sign_in(Runtime& rt, secure_store::KeyStore& keys, std::string_view server, const SecretBytes& token);

// Restores a saved sign-in unless the marker says the technician signed out: "No saved
// sign-in", "Saved sign-in too large", "Invalid saved sign-in", or the unsealing's error.
Status restore_sign_in(Runtime& rt, secure_store::KeyStore& keys);

// A Viewer's start: its saved sign-in lives in the user's data folder ("viewer.dpapi") and is
// restored from there; a start signed out is no failure.
void start_with_saved_sign_in(Runtime& rt, secure_store::KeyStore& keys);

}  // namespace velmora::desktop::runtime
