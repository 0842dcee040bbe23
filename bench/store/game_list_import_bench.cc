// The cloud's complete game list (10 000 packages, 50 classes) imported into an empty catalogue
// and over a full one (every package an UPDATE), beside the floor: a bare prepared INSERT of the
// same rows in one transaction. The import should stay within about twice the bare insert.
//
//   build/<dir>/bench/bench_game_list_import
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/settings.h"
#include "platform/program_folder.h"
#include "scratch_folder.h"
#include "store/package_database.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

// Package ids run from 10000 to 19999; BareWrite uses the same range, so the bare writes and the
// imports touch the same rows.
constexpr int kPackages = 10000;
constexpr int kClasses = 50;

// Builds the game list as one XML string. The packages differ only in id, name, class, size and
// local path; `version` is the one value that changes between two lists, so a second import finds
// every row already there and changed. For example, i = 57 gives ID 10057, Class7, SizeK 1057 and
// LocalPath E:\Class7\Game 10057.
std::string ListXml(int version) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><Idc><Packages>";
  for (int i = 0; i < kPackages; ++i) {
    const int id = 10000 + i;
    xml +=
        "<Package ID=\"" + std::to_string(id) + "\" Name=\"Game " + std::to_string(id) +
        "\" Class=\"Class" + std::to_string(i % kClasses) + "\" SizeK=\"" +
        std::to_string(1000 + i) +
        "\" RunExe=\"bin\\game.exe\" AutoUpdate=\"1\" Priority=\"5\" "
        "CmdParam=\"-nosplash\" Version=\"" +
        std::to_string(version) +
        "\" Recommended=\"0\" SaveData=\"\" ShowMode=\"1\" Hot=\"17\" Sha1Hash=\"da39a3ee5e6b4b0d"
        "3255bfef95601890afd80709\" Provider=\"Cloud\" MatchOnly=\"0\" "
        "MatchFiles=\"bin\\game.exe\" "
        "GameType=\"1\" LocalPath=\"E:\\Class" +
        std::to_string(i % kClasses) + "\\Game " + std::to_string(id) +
        "\" LocalVersion=\"1\" LocalUpdateDate=\"1700000000\" "
        "UpdateDate=\"1700000000\" Favorite=\"0\" Rating=\"3\" HasLicense=\"1\" LocalHot=\"2\"/>";
  }
  // Every class named by a package (Class0 to Class49, from i % kClasses) gets one entry here.
  xml += "</Packages><Classes>";
  for (int c = 0; c < kClasses; ++c) {
    xml +=
        "<Class Name=\"Class" + std::to_string(c) + "\" Icon=\"iVBORw0KGgo=\" UpdateDate=\"1\"/>";
  }
  return xml + "</Classes></Idc>";
}

// Each iteration makes a new scratch folder and database, so every timed import starts from an
// empty catalogue. Setup and Close stay outside the timing. `scratch` is declared before `db`, so
// the program folder is set before Open and removed only after the database object is gone.
void BM_ImportIntoEmpty(benchmark::State& state) {
  const std::string xml = ListXml(2);
  for (auto _ : state) {
    state.PauseTiming();
    bench::ScratchFolder scratch;
    CAccountSettings settings;
    CPackageDatabase db;
    db.Open(settings, 1);
    std::vector<int> update, installed;
    state.ResumeTiming();
    if (db.ImportGameList(xml, update, installed) != 1) state.SkipWithError("import failed");
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
  // kIsRate divides the rows of all iterations by the measured time. With 5 iterations that is 50
  // 000 rows.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kPackages) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// The untimed first import (version 2) fills the catalogue. The timed second one (version 3) then
// finds every package present and different.
void BM_ImportOverFull(benchmark::State& state) {
  const std::string first = ListXml(2);
  const std::string second = ListXml(3);
  for (auto _ : state) {
    state.PauseTiming();
    bench::ScratchFolder scratch;
    CAccountSettings settings;
    CPackageDatabase db;
    db.Open(settings, 1);
    std::vector<int> update, installed;
    db.ImportGameList(first, update, installed);
    state.ResumeTiming();
    if (db.ImportGameList(second, update, installed) != 1) state.SkipWithError("import failed");
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kPackages) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// The floor: the same 26 values per row through one prepared statement in one transaction.
void BareWrite(CppSQLite3DB& raw, const char* sql, int version) {
  // A single statement serves both SQL texts. kBareInsert and kBareUpdate take 26 placeholders in
  // the same order, so the same binds work for either.
  CppSQLite3Statement stmt = raw.Prepare(sql);
  // All 10 000 rows share one transaction and so one commit, which is the cheapest way to write
  // them.
  raw.Execute("begin transaction;");
  for (int i = 0; i < kPackages; ++i) {
    const int id = 10000 + i;
    // SQLite numbers parameters from 1, so `k` ends at 27 after the 26th bind.
    int k = 1;
    stmt.BindText(k++, "Game " + std::to_string(id));
    stmt.BindText(k++, "Class" + std::to_string(i % kClasses));
    stmt.BindInt(k++, 1000 + i);
    stmt.BindText(k++, "bin\\game.exe");
    stmt.BindInt(k++, version);
    stmt.BindInt(k++, 1);
    stmt.BindInt(k++, 1700000000);
    stmt.BindInt(k++, 1700000000);
    stmt.BindText(k++, "E:\\Class" + std::to_string(i % kClasses) + "\\Game " + std::to_string(id));
    stmt.BindInt(k++, 1);
    stmt.BindInt(k++, 5);
    stmt.BindText(k++, "-nosplash");
    stmt.BindInt(k++, 0);
    stmt.BindInt(k++, 17);
    stmt.BindInt(k++, 2);
    stmt.BindText(k++, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    stmt.BindText(k++, "");
    stmt.BindInt(k++, 1);
    stmt.BindText(k++, "Cloud");
    stmt.BindInt(k++, 0);
    stmt.BindText(k++, "bin\\game.exe");
    stmt.BindInt(k++, 0);
    stmt.BindInt(k++, 1);
    stmt.BindInt(k++, 3);
    stmt.BindInt(k++, 1);
    // The id is bound last: in kBareInsert it fills pkg_id, and in kBareUpdate it is the WHERE
    // value that picks the row.
    stmt.BindInt(k++, id);
    stmt.Execute();
  }
  raw.Execute("commit transaction;");
  // The statement is finalized only after the commit, having been used for every row.
  stmt.Finalize();
}

// The columns appear in BareWrite's bind order, with pkg_id last.
constexpr char kBareInsert[] =
    "INSERT INTO table_package (pkg_name, pkg_idc_class, pkg_size_k, pkg_run_exe, "
    "pkg_idc_version, pkg_local_version, pkg_idc_update_date, pkg_local_update_date, "
    "pkg_local_path, pkg_auto_update, pkg_priority, pkg_cmd_param, pkg_is_recommended, "
    "pkg_idc_hot, pkg_local_hot, pkg_sha1_hash, pkg_save_data, pkg_show_mode, pkg_provider, "
    "pkg_match_only, pkg_match_files, pkg_favorite, pkg_game_type, pkg_rating, "
    "pkg_has_license, pkg_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?)";

// These are the same 25 columns in the same order as kBareInsert. pkg_id moves into the WHERE
// clause and stays the 26th parameter.
constexpr char kBareUpdate[] =
    "UPDATE table_package SET pkg_name = ?, pkg_idc_class = ?, pkg_size_k = ?, pkg_run_exe = ?, "
    "pkg_idc_version = ?, pkg_local_version = ?, pkg_idc_update_date = ?, "
    "pkg_local_update_date = ?, pkg_local_path = ?, pkg_auto_update = ?, pkg_priority = ?, "
    "pkg_cmd_param = ?, pkg_is_recommended = ?, pkg_idc_hot = ?, pkg_local_hot = ?, "
    "pkg_sha1_hash = ?, pkg_save_data = ?, pkg_show_mode = ?, pkg_provider = ?, "
    "pkg_match_only = ?, pkg_match_files = ?, pkg_favorite = ?, pkg_game_type = ?, "
    "pkg_rating = ?, pkg_has_license = ? where pkg_id = ?";

// A new empty database for each iteration, so each timed write inserts all 10 000 rows into an
// empty table.
void BM_BareInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    bench::ScratchFolder scratch;
    CAccountSettings settings;
    CPackageDatabase db;
    db.Open(settings, 1);
    state.ResumeTiming();
    BareWrite(db.Db(), kBareInsert, 2);
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kPackages) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// For reference: the same rows written over a full table, the floor of the second import.
void BM_BareUpdate(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    bench::ScratchFolder scratch;
    CAccountSettings settings;
    CPackageDatabase db;
    db.Open(settings, 1);
    // This untimed insert of version 2 fills the table. The timed write then updates every row to
    // version 3, which mirrors BM_ImportOverFull.
    BareWrite(db.Db(), kBareInsert, 2);
    state.ResumeTiming();
    BareWrite(db.Db(), kBareUpdate, 3);
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kPackages) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

// Each benchmark runs a fixed 5 iterations and reports milliseconds. Without UseRealTime, the rate
// counters are computed against CPU time.
BENCHMARK(BM_BareInsert)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareUpdate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImportIntoEmpty)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImportOverFull)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
