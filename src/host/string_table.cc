/*
 * Looks up the program's fixed English texts by numeric id in a compile-time table kept in
 * ascending id order, and cuts the "|"-separated list texts into pieces. The order is checked at
 * compile time, so LoadResourceString can binary-search the table and ResourceStringIds can return
 * the ids already ascending.
 */
#include "host/string_table.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace corvane {
namespace {

// One table row; text points at a string literal, so it lives for the whole program.
struct Entry {
  int id;
  const char* text;
};

// Sorted by id.
constexpr Entry kTable[] = {
    {kIdsAboutBox, "&About CorvaneServer..."},
    {kIdsSocketsInitFailed, "Windows sockets initialization failed."},
    {kIdsAskStopService, "Do you want to stop?"},
    {kIdsTypeCloud, "VAZ"},
    {kIdsTypePosterOnly, "Poster only"},
    {kIdsSearchFinished, "Search finished"},
    {kIdsAddGamesToDatabase, "Add %d games to the database"},
    {kIdsDirectoryMissing, "Directory does not exist"},
    {kIdsConnectedSuccessfully, "Connected to the server successfully"},
    {kIdsConnectedFailed, "Connected to the server failed"},
    {kIdsTryConnectVaz, "Try to connect to the VAZ server [%s]"},
    {kIdsConnectVazFailed, "Connect to the VAZ server [%s] failed"},
    {kIdsConnectVaz, "Connect to the VAZ server [%s]"},
    {kIdsGetConfigSuccess, "Get configuration information success"},
    {kIdsStartUpdateGame, "Start to update game"},
    {kIdsUpdateLocalDbFailed, "Updates the local database failed"},
    {kIdsGamesUpdated, "%d game has been updated"},
    {kIdsGamesQueued, "%d games haves been joined the download queue"},
    {kIdsDownloadFailed, "Download [%d][%s] failed: %s"},
    {kIdsUpdateStart, "Update: [%d][%s]Start %s"},
    {kIdsBeginUpdate, "Begin update"},
    {kIdsStopAllUpdates, "Stop all updates"},
    {kIdsRefreshTooFast, "Refresh too fast"},
    {kIdsUpdateMethodNames, "Quick Update|Full Update|"},
    {kIdsUpdateStatusNames, "Wait|Downloading|Complete|Failed|Stop|Pause|Cancel|"},
    {kIdsAutoUpdateOn, "Auto"},
    {kIdsAutoUpdateOff, "Manual"},
    {kIdsUpdateSuccess, "Update: [%d][%s] %s success"},
    {kIdsScanColumns, "Game ID|Name|Category|Size(MB)|Type|Path|"},
    {kIdsAddAlreadyAdded, "Add [%d][%s] failure: the game is already added"},
    {kIdsConnectingToServer, "Connecting to the server"},
    {kIdsToolbarLabels, "Manage|Refresh| |Start|Stop| |Options|Search| |Help|Exit|"},
};

// lower_bound in LoadResourceString only works on a sorted table, so a row added out of id order
// stops the build here instead of making lookups miss.
static_assert(std::is_sorted(std::begin(kTable), std::end(kTable),
                             [](const Entry& a, const Entry& b) { return a.id < b.id; }));

}  // namespace

std::string LoadResourceString(int id) {
  // Finds the first row whose id is not below the one asked for: for 115 that is the row of 164.
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), id,
                             [](const Entry& e, int v) { return e.id < v; });
  // Covers both misses, the end of the table (an id above 32775) and a row with a different id,
  // such as 164 for 115.
  if (it == std::end(kTable) || it->id != id) return {};
  return it->text;
}

std::vector<int> ResourceStringIds() {
  std::vector<int> ids;
  // The table is in ascending order, so the ids come out ascending with no sort.
  for (const Entry& e : kTable) ids.push_back(e.id);
  return ids;
}

std::vector<std::string> SplitResourceList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    size_t bar = list.find('|');
    std::string_view piece = list.substr(0, bar);
    if (piece.empty()) break;
    out.emplace_back(piece);
    // A last piece with no closing "|" is still kept: "a|b" gives {"a", "b"}.
    if (bar == std::string_view::npos) break;
    list.remove_prefix(bar + 1);
  }
  return out;
}

}  // namespace corvane
