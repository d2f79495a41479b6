# How the Windows build runs the shared tests. TAMSEL_EXCLUDED_<program>: tests it leaves out,
# each with its reason (tamsel_add_test passes them as a negative GoogleTest filter).
# TAMSEL_LOCK_<program>: a CTest resource lock the program's tests take.

# POSIX mode bits (0700, 0600): Windows guards the data folder with an access list instead,
# which windows_platform_test checks.
set(TAMSEL_EXCLUDED_state_test "StoreTest.FolderAndFileAreOwnerOnly")
set(TAMSEL_EXCLUDED_file_intake_test "ReceiveTest.StoresTheFileUnderARandomNameAndAddsTheItem")
# The Linux seal: its key file and its per-user key folder (XDG_CONFIG_HOME). Windows seals
# with the Data Protection API, whose round trip and damaged blobs windows_platform_test checks.
set(TAMSEL_EXCLUDED_token_test
  "SealTest.KeyFileIsTheUsersAlone"
  "SealTest.ForeignDamagedOrMalformedValuesYieldNoToken")
# A relay body that stalls after its header: the test server seeks every file body, and the one
# stream that can stall on Windows (tests/windows/posix_compat.cpp) is a pipe, which the C
# runtime cannot seek under Wine.
set(TAMSEL_EXCLUDED_relay_test
  "RelayTest.DropsADownloadThatOutlastsTheTimeLimit"
  "RelayTest.ClosingDuringADownloadLeavesNoFileAndNoItem"
  "RelayTest.ADownloadAndAPhoneUploadNeverBothTakeTheLastPlace"
  "RelayTest.AFileArrivingAfterTheVisitEndedIsDroppedNotAdded")
# It expects the platform name "Linux"; the Windows admin info is checked by
# AdminOnWindowsTest of windows_platform_test.
set(TAMSEL_EXCLUDED_admin_console_test "AdminConsoleTest.InfoShowsTheKioskAtAGlance")

# Every program that writes the user's Run key (the autostart value) takes turns with the
# others: Windows has one registry per user, where Linux tests get a folder each.
set(TAMSEL_LOCK_admin_console_test windows_user_registry)
# Conversions with LibreOffice, read back with poppler: the Linux kiosk's; a Windows kiosk has
# neither and converts through the vendor service.
set(TAMSEL_EXCLUDED_document_intake_test "DocumentIntakeTest.*")
list(APPEND TAMSEL_EXCLUDED_relay_test "RelayTest.ADocumentFromARelayThatDoesNotConvertIsConvertedHere")
