# The slowest tests and about how many seconds each takes under the sanitizers, read by ctest after
# the test programs' lists: with their cost known, ctest starts them first. Started in the order
# they are declared, they began last and kept a run going two minutes after the rest had ended.
# Once a tree has run its tests ctest also keeps its own measure of the others. A test renamed or
# removed is passed over; a new test that takes over fifteen seconds belongs here.
set(velmora_slow_tests
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From1Every12  # GetParam() = calls 1 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From2Every12  # GetParam() = calls 2 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From3Every12  # GetParam() = calls 3 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From4Every12  # GetParam() = calls 4 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From5Every12  # GetParam() = calls 5 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From6Every12  # GetParam() = calls 6 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From7Every12  # GetParam() = calls 7 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From8Every12  # GetParam() = calls 8 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From9Every12  # GetParam() = calls 9 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From10Every12  # GetParam() = calls 10 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From11Every12  # GetParam() = calls 11 + 12n"
  190 "Calls/MoveKillPoints.AMoveKilledAtAnyStepIsFinishedOrUndoneByTheNextSetup/From12Every12  # GetParam() = calls 12 + 12n"
  171 "RealOldHost.ARejectedReleaseIsRolledBackToTheRealHostWhichProvesItselfHealthy"
  163 "Hosts/UnhealthyRelease.IsRolledBackToTheOldHost/NeverHealthy  # GetParam() = NeverHealthy"
  163 "Hosts/UnhealthyRelease.IsRolledBackToTheOldHost/CrashesAfterFiveSeconds  # GetParam() = CrashesAfterFiveSeconds"
  147 "SetupForms.AMoveWhoseNewHostNeverProvesHealthyIsUndoneWithTheFormerHostRunningAgain"
  110 "EveryThirdCall/TransactionCrashPoints.ACrashBeforeEachCallIsFinishedOrUndoneByTheNextBoot/0"
  110 "EveryThirdCall/TransactionCrashPoints.ACrashBeforeEachCallIsFinishedOrUndoneByTheNextBoot/1"
  100 "EveryThirdCall/TransactionCrashPoints.ACrashBeforeEachCallIsFinishedOrUndoneByTheNextBoot/2"
  100 "Calls/SetupKillPoints.AnInstallKilledAtAnyStepIsFinishedByTheNextInstall/From1Every3  # GetParam() = calls 1 + 3n"
  100 "Calls/SetupKillPoints.AnInstallKilledAtAnyStepIsFinishedByTheNextInstall/From2Every3  # GetParam() = calls 2 + 3n"
  100 "Calls/SetupKillPoints.AnInstallKilledAtAnyStepIsFinishedByTheNextInstall/From3Every3  # GetParam() = calls 3 + 3n"
  99 "MaintenanceEndToEnd.AfterwardsTheNewHostRefreshesTheMaintenanceCopyToItsVersion"
  98 "MaintenanceEndToEnd.AfterAKillDuringTheHealthWaitItsRestartRollsTheUpdateBack"
  86 "MaintenanceEndToEnd.TheServiceInstallsTheSignedReleaseAndCommitsItOnceTheNewHostIsHealthy"
  55 "TransactionKillPoints.ADiskFullFromEachWriteOnEndsWithOneVersionRunning"
  55 "TransactionKillPoints.ADiskFullThatRefusesNewNamesTooEndsWithOneVersionRunning"
  50 "Calls/SetupKillPoints.ARemovalKilledAtAnyStepIsFinishedByTheNextRemoval/From1Every3  # GetParam() = calls 1 + 3n"
  50 "Calls/SetupKillPoints.ARemovalKilledAtAnyStepIsFinishedByTheNextRemoval/From2Every3  # GetParam() = calls 2 + 3n"
  50 "Calls/SetupKillPoints.ARemovalKilledAtAnyStepIsFinishedByTheNextRemoval/From3Every3  # GetParam() = calls 3 + 3n"
  41 "WindowsUpdates.PackageKitsDummyBackendInstallsItsUpdates"
  33 "SetupForms.AMovedInstallationKeepsItsIdentityAndHeartbeatsAsTheSameHost"
  33 "SessionBoxProgram.OnABareWindowManagerTheBoxStaysOnTopWithItsEndAndTheCodeScreenFollowsTheEnd"
  33 "SessionBoxProgram.WithADockTheBoxIsMinimisedAndTheEndOfSupportShowsTheMainWindowAgain"
  26 "SetupForms.AMoveOfAFormerInstallationWhoseProgramIsNotSignedIsUndone"
  25 "InstalledStatusWindow.ShowsTheServicesCodePausesAndResumesItAndOpensTheTechniciansChat"
  25 "InstalledSystemFolder.ConsolesToolsUninstallsAndTheTestPageUseTheInstalledPrograms"
  21 "RunOnceFlow.AnInvitedColleagueWatchesViewOnlyOnceThePersonAtThePCAgrees"
  21 "InstalledMaintenance.ACopyElsewhereEndsBeforeTheStateFolderIsOpened"
  21 "Move.AFailedUndoBacksOffAndALaterRecoverySettlesIt"
  19 "SessionBarOfTheInstalledHost.ItRunsAsThePersonPausesAndChatsOverThePipeAndEndsWithTheSession"
  18 "InstalledStatusWindow.TheServiceStartsTheSessionBarInTheUsersSessionWhileASessionRuns"
  18 "InstalledSession.AViewerThatDropsInterruptsTheSessionAndItsResumeNeedsNoNewConsent"
  17 "TransactionTest.TheHealthTable"
  16 "SupervisedService.StoppedWithTheProcessStillRunningIsWaitedForAtLeastTenSeconds"
  15 "InstalledWake.ATechniciansWakeUpIsSentOnceByTheInstalledHostOnItsNetwork"
  15 "InstalledSession.AServiceKilledBySigsegvUploadsItsErrorReportAndTheUnitsFailureAtItsNextStart"
)
while(velmora_slow_tests)
  list(POP_FRONT velmora_slow_tests seconds name)
  set_tests_properties("${name}" PROPERTIES COST ${seconds})
endwhile()
