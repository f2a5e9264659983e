/*
 * Defines what the engine can tell the program that registered the callback, as numeric codes with
 * their texts. Messages with a fixed text are code and text pairs, while those whose text is a
 * value read from the phone or the package are bare codes, and the sender supplies the text.
 * Failures and refusals lie in the 200s and 800s, progress and information mostly in the 900s. A
 * few codes are used by two messages, so a receiver that must tell those apart has to look at the
 * text as well.
 */
#pragma once
// The engine's messages: each code with the text it is sent with. Codes below 100 are the phone's
// COM number (sent with "Phone connected on port: %d" or "Phone reconnected on port: %d").

namespace engine {

// Small enough to copy freely, as the engine profile does with its cnvNoSpaceMessage. The text is
// only pointed to, so it must outlive every copy; the string literals used here do.
struct Message {
    int code;
    const char* text;
};

namespace msg {
// A format with one int, the COM number, which is also the code: port 7 is sent as code 7 with
// "Phone connected on port: 7". A reconnection on that port has the same code, and only the text
// differs.
inline constexpr const char* kConnectedOnPort = "Phone connected on port: %d";
inline constexpr const char* kReconnectedOnPort = "Phone reconnected on port: %d";
// The first code above the port numbers, so it can't be mistaken for a COM number. It is a message
// code, unrelated to the report type kMessage, which is also 100.
inline constexpr Message kPhoneConnected{100, "Phone connected"};
inline constexpr Message kResetting{137, "Resetting phone"};
// Same code as the plain reset; only the text shows that this is the download mode variant.
inline constexpr Message kResettingDl{137, "Resetting phone DL"};
inline constexpr Message kCommunicationError{201, "Communication error, please restart the mobile and try again."};
inline constexpr Message kOperationFailed{202, "Operation failed, please restart the mobile and try again."};
inline constexpr Message kConnectionInterrupted{
    203, "Connection with the mobile interrupted. Please make sure that connection is valid and phone is turned On."};
inline constexpr Message kCriticalError{204, "Critical error, please contact distributor."};
inline constexpr Message kNoPhone{801, "No phone connected"};
inline constexpr Message kNoImageChosen{802, "None of software images was chosen"};
inline constexpr Message kOemPair{804, "OEM Secondary Boot Image and Header should be used together"};
inline constexpr Message kAmssPair{805, "AMSS Image and Header should be used together"};
inline constexpr Message kDowngrade{808, "You try to downgrade software"};
inline constexpr Message kNoPartitionTable{809, "No partition table"};
inline constexpr Message kInitError{810, "Error during initialization"};
// Many failures are numbered 100 below their progress message: 912 goes with 812, 913 with 813,
// 918 with 818. This is no general rule, as 924, 925 and 926 go with 833, 834 and 835, so look a
// code up instead of calculating it.
inline constexpr Message kSoftwareError{812, "Error during downloading software"};
inline constexpr Message kCefsError{813, "Error during downloading CEFS"};
inline constexpr Message kEfsError{814, "Error during downloading EFS"};
inline constexpr Message kBrtDownloadError{817, "Error during downloading BRT"};
// In the service program's profile this also reports that the phone lacks space for the CNV
// backup.
inline constexpr Message kCnvBackupError{818, "Error during backing up CNV"};
inline constexpr Message kBrtRestoreError{822, "Error during restoring BRT"};
inline constexpr Message kModemPortBusy{823, "Another application has open USB MODEM port"};
inline constexpr Message kSoftwareMismatch{824, "Your new software does not match to your phone"};
inline constexpr Message kKeyMismatch{825, "Your new software KEY does not match to your phone software KEY"};
inline constexpr Message kUninitialisedItems{826, "You have to many uninitialized NV-Items on your phone"};
inline constexpr Message kNoImei{827, "Can not read IMEI"};
inline constexpr Message kNotSamePhone{828, "Not the same phone"};
// Shares 828 with the message above, so the code alone doesn't say which of the two was meant. The
// end-user profile sends it when the CNV backup finds too little space.
inline constexpr Message kNoSpaceForUpdate{828, "Not enough space on the mobile phone to perform software update"};
inline constexpr Message kLowBattery{829, "To low battery"};
inline constexpr Message kNoKeyInfo{830, "Your new software does not have information about software KEY"};
inline constexpr Message kResetError{831, "Error during reseting phone"};
inline constexpr Message kNoCustomisationVersion{832, "Can not read customization version"};
inline constexpr Message kDeleteError{833, "Error during deleting files from mobile"};
inline constexpr Message kOfflineError{834, "Error during go offline"};
inline constexpr Message kKeyboardError{835, "Error during disabling keyboard"};
inline constexpr Message kCustomisationMismatch{836, "Your new software customization does not match to your phone"};
inline constexpr Message kCustomisationDowngrade{837, "You try to downgrade software customization"};
inline constexpr Message kNoSpaceForCustomisation{838, "Not enough space on the mobile phone to perform customization update"};
// Phone and package values come under separate codes that follow no common offset: software
// version 900 and 901, model 903 and 908, customisation 907 and 933.
inline constexpr int kPhoneVersion = 900;      // text: the phone's software version
inline constexpr int kPackageVersion = 901;    // text: the package's software version
inline constexpr Message kSameVersion{902, "Do you want to download the same software version"};
inline constexpr int kPhoneModel = 903;        // text: the phone's model name
inline constexpr Message kDownloadMode{904, "Phone in DOWNLOAD mode (EMERGENCY DL)"};
inline constexpr int kPhoneImei = 905;         // text: the IMEI without its first character, trimmed
inline constexpr Message kNoPhoneKeyInfo{906, "Your phone does not have information about sofware KEY"};
inline constexpr int kPhoneCustomisation = 907;  // text: the phone's customisation version
inline constexpr int kPackageModel = 908;      // text: the package's model name
inline constexpr int kEngineVersion = 909;     // text: the engine's version
inline constexpr Message kInitialising{910, "Initialization ..."};
inline constexpr Message kDownloading{912, "Downloading software ..."};
inline constexpr Message kDownloadingCefs{913, "Downloading CEFS ..."};
inline constexpr Message kDownloadingEfs{914, "Downloading EFS ..."};
inline constexpr Message kDownloadingBrt{917, "Downloading BRT ..."};
inline constexpr Message kBackingUpCnv{918, "Backing up CNV ..."};
inline constexpr Message kBackingUpBrt{921, "Backing up BRT ..."};
// Has the same code as the progress message before it, so only the text separates a failed BRT
// backup from one that is starting.
inline constexpr Message kBrtBackupError{921, "Error during backing up BRT"};
inline constexpr Message kRestoringBrt{922, "Restoring BRT ..."};
inline constexpr Message kDeletingFiles{924, "Deleting mobile files ..."};
inline constexpr Message kGoingOffline{925, "Go offline ..."};
inline constexpr Message kDisablingKeyboard{926, "Disabling keyboard ..."};
// Depends on the profile's updateReportsStartAndSuccess, which the service engine turns off, so a
// receiver can't rely on this message alone to learn that an update succeeded; Engine_Update
// returns 0 for that.
inline constexpr Message kSuccess{932, "Downloading software: SUCCESSFUL"};
inline constexpr int kPackageCustomisation = 933;  // text: the package's customisation name
// Sent only when the profile's announcesCustomisationKind is set, as it is for the end-user
// engine.
inline constexpr int kCustomisationKind = 934;     // text: "CEFS" or "EFS-DELTA"
}  // namespace msg

}  // namespace engine
