// The program's string table: every text the program loads by number, in English. Texts shown
// to people are loaded through LoadTranslatedString (language.h), which translates them; a few
// (the auto-update names of the package list) are used as they stand.
//
// Lists are "|"-separated with a trailing "|"; SplitResourceList cuts them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr int kIdsAboutBox = 101;               // "&About CorvaneServer..."
inline constexpr int kIdsSocketsInitFailed = 103;      // "Windows sockets initialization failed."
inline constexpr int kIdsAskStopService = 107;         // "Do you want to stop?"
inline constexpr int kIdsTypeCloud = 113;              // "VAZ"
inline constexpr int kIdsTypePosterOnly = 114;         // "Poster only"
inline constexpr int kIdsSearchFinished = 164;         // "Search finished"
inline constexpr int kIdsAddGamesToDatabase = 168;     // "Add %d games to the database"
inline constexpr int kIdsDirectoryMissing = 171;       // "Directory does not exist"
inline constexpr int kIdsConnectedSuccessfully = 199;  // "Connected to the server successfully"
inline constexpr int kIdsConnectedFailed = 200;        // "Connected to the server failed"
inline constexpr int kIdsTryConnectVaz = 201;          // "Try to connect to the VAZ server [%s]"
inline constexpr int kIdsConnectVazFailed = 202;       // "Connect to the VAZ server [%s] failed"
inline constexpr int kIdsConnectVaz = 203;             // "Connect to the VAZ server [%s]"
inline constexpr int kIdsGetConfigSuccess = 204;       // "Get configuration information success"
inline constexpr int kIdsStartUpdateGame = 206;        // "Start to update game"
inline constexpr int kIdsUpdateLocalDbFailed = 207;    // "Updates the local database failed"
inline constexpr int kIdsGamesUpdated = 209;           // "%d game has been updated"
inline constexpr int kIdsGamesQueued = 210;            // "%d games haves been joined the ..."
inline constexpr int kIdsDownloadFailed = 215;         // "Download [%d][%s] failed: %s"
inline constexpr int kIdsUpdateStart = 216;            // "Update: [%d][%s]Start %s"
inline constexpr int kIdsBeginUpdate = 224;            // "Begin update"
inline constexpr int kIdsStopAllUpdates = 225;         // "Stop all updates"
inline constexpr int kIdsRefreshTooFast = 226;         // "Refresh too fast"
inline constexpr int kIdsUpdateMethodNames = 230;      // "Quick Update|Full Update|"
inline constexpr int kIdsUpdateStatusNames = 231;      // "Wait|Downloading|...|Cancel|"
inline constexpr int kIdsAutoUpdateOn = 233;           // "Auto"
inline constexpr int kIdsAutoUpdateOff = 234;          // "Manual"
inline constexpr int kIdsUpdateSuccess = 242;          // "Update: [%d][%s] %s success"
inline constexpr int kIdsScanColumns = 1450;           // "Game ID|Name|Category|Size(MB)|..."
inline constexpr int kIdsAddAlreadyAdded = 1670;       // "Add [%d][%s] failure: the game ..."
inline constexpr int kIdsConnectingToServer = 1980;    // "Connecting to the server"
inline constexpr int kIdsToolbarLabels = 32775;        // "Manage|Refresh| |Start|Stop| |..."

// The English text of a string, as it stands; empty for an id the table does not hold.
std::string LoadResourceString(int id);

// Every id the table holds, ascending.
std::vector<int> ResourceStringIds();

// Cuts a "|"-separated list; cutting stops at the first empty piece, so the trailing "|" adds
// nothing ("a|b|" → {"a", "b"}; "a||b|" → {"a"}). Blank pieces (" ") are kept.
std::vector<std::string> SplitResourceList(std::string_view list);

}  // namespace corvane
