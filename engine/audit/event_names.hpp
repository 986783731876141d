#pragma once
// Names of the audit events that Host sessions and the run-once support runtime produce.
// The same name is the `kind` of the event posted to the server.

#include <array>
#include <string_view>

namespace velmora::audit {

// Session
inline constexpr std::string_view kSessionStarted = "session.started";
inline constexpr std::string_view kSessionEnded = "session.ended";
inline constexpr std::string_view kSessionInterrupted = "session.interrupted";
inline constexpr std::string_view kSessionPrimaryLeft = "session.primary_left";
inline constexpr std::string_view kSessionDirect = "session.direct";
inline constexpr std::string_view kSessionResolution = "session.resolution";
inline constexpr std::string_view kSessionSafeModeRestart = "session.safe_mode_restart";
// Consent
inline constexpr std::string_view kConsentAccepted = "consent.accepted";
inline constexpr std::string_view kConsentDenied = "consent.denied";
// Watching colleagues and control
inline constexpr std::string_view kSessionWatcherJoined = "session.watcher_joined";
inline constexpr std::string_view kSessionWatcherLeft = "session.watcher_left";
inline constexpr std::string_view kSessionWatcherRefused = "session.watcher_refused";
inline constexpr std::string_view kSessionControlTaken = "session.control_taken";
inline constexpr std::string_view kSessionControlReleased = "session.control_released";
// Sound, privacy, annotation
inline constexpr std::string_view kSessionAudioOn = "session.audio_on";
inline constexpr std::string_view kSessionAudioOff = "session.audio_off";
inline constexpr std::string_view kSessionPrivacyOn = "session.privacy_on";
inline constexpr std::string_view kSessionPrivacyOff = "session.privacy_off";
inline constexpr std::string_view kSessionAnnotationOn = "session.annotation_on";
inline constexpr std::string_view kSessionAnnotationOff = "session.annotation_off";
// Recording
inline constexpr std::string_view kSessionRecordingOn = "session.recording_on";
inline constexpr std::string_view kSessionRecordingOff = "session.recording_off";
inline constexpr std::string_view kSessionRecordingStalled = "session.recording_stalled";
inline constexpr std::string_view kSessionRecordingResumed = "session.recording_resumed";
// Clipboard and files
inline constexpr std::string_view kClipboardRead = "clipboard.read";
inline constexpr std::string_view kClipboardWrite = "clipboard.write";
inline constexpr std::string_view kFileSent = "file.sent";
inline constexpr std::string_view kFileReceived = "file.received";
// Tools and restarts
inline constexpr std::string_view kToolRun = "tool.run";
inline constexpr std::string_view kHostReboot = "host.reboot";
inline constexpr std::string_view kPellwinRestartRequested = "pellwin.restart_requested";
inline constexpr std::string_view kPellwinRestartConsented = "pellwin.restart_consented";
inline constexpr std::string_view kPellwinRestartDeclined = "pellwin.restart_declined";
// Remote management
inline constexpr std::string_view kManageView = "manage.view";
inline constexpr std::string_view kManageProcessEnd = "manage.process.end";
inline constexpr std::string_view kManageServiceControl = "manage.service.control";
inline constexpr std::string_view kManageAppUninstall = "manage.app.uninstall";
inline constexpr std::string_view kManagePrinter = "manage.printer";
inline constexpr std::string_view kManageRegistryWrite = "manage.registry.write";
inline constexpr std::string_view kManageCleanup = "manage.cleanup";
inline constexpr std::string_view kManageCommand = "manage.command";
inline constexpr std::string_view kManageScript = "manage.script";

// Every name above, by area in the order listed.
inline constexpr std::array<std::string_view, 42> kEventNames = {
    kSessionStarted, kSessionEnded, kSessionInterrupted, kSessionPrimaryLeft, kSessionDirect,
    kSessionResolution, kSessionSafeModeRestart, kConsentAccepted, kConsentDenied, kSessionWatcherJoined,
    kSessionWatcherLeft, kSessionWatcherRefused, kSessionControlTaken, kSessionControlReleased, kSessionAudioOn, kSessionAudioOff,
    kSessionPrivacyOn, kSessionPrivacyOff, kSessionAnnotationOn, kSessionAnnotationOff, kSessionRecordingOn,
    kSessionRecordingOff, kSessionRecordingStalled, kSessionRecordingResumed, kClipboardRead, kClipboardWrite,
    kFileSent, kFileReceived, kToolRun, kHostReboot, kPellwinRestartRequested,
    kPellwinRestartConsented, kPellwinRestartDeclined, kManageView, kManageProcessEnd, kManageServiceControl,
    kManageAppUninstall, kManagePrinter, kManageRegistryWrite, kManageCleanup, kManageCommand,
    kManageScript,
};

}  // namespace velmora::audit
