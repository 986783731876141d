# The built-in trusted release key "tarnis-release-v2": a build setting, so that a
# release build carries the release signer's key. The default's private half is
# kept by no one, so a build with the default trusts no release at all.
set(VELMORA_RELEASE_KEY
  "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEL17NaKgEAfO+TXo1lm2ZSqbWBRk31PKp//Rht8jnuXIr/WHWngH55/4qWFOwdVJ3bFo+7UTtV0JLMuCJbzBLyA=="
  CACHE STRING "Standard base64 of the DER SubjectPublicKeyInfo of the P-256 release key")
string(LENGTH "${VELMORA_RELEASE_KEY}" velmora_release_key_length)
if(NOT velmora_release_key_length EQUAL 124 OR NOT VELMORA_RELEASE_KEY MATCHES "^[A-Za-z0-9+/]+==$")
  message(FATAL_ERROR "VELMORA_RELEASE_KEY must be the 124 base64 characters of a P-256 SubjectPublicKeyInfo")
endif()
set(velmora_release_key_cpp "${CMAKE_CURRENT_BINARY_DIR}/update/trusted_keys.cpp")
file(CONFIGURE OUTPUT "${velmora_release_key_cpp}" CONTENT [[
// Generated at configure time from VELMORA_RELEASE_KEY; do not edit.
#include "host/update/declaration.hpp"

namespace velmora::update {
namespace {
constexpr TrustedKey kTrustedKeys[] = {{TrustedKey::Kind::P256, "@VELMORA_RELEASE_KEY@", kReleaseKeyId}};
}  // namespace
const std::span<const TrustedKey> TRUSTED_KEYS = kTrustedKeys;
}  // namespace velmora::update
]] @ONLY)
target_sources(velmora_update PRIVATE "${velmora_release_key_cpp}")
