#include "standin/standin.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "standin/torrent.h"

namespace corvane::standin {
namespace {

namespace fs = std::filesystem;

fs::path ProgramFolder() {
  std::error_code ec;
  // The /proc/self/exe link names the running executable; when it cannot be read, the working
  // folder is used instead.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

CStandin::CStandin(StandinOptions options) : options_(std::move(options)) {}

CStandin::~CStandin() { Stop(); }

bool CStandin::PrepareGame(GameRecord& game, std::string* error) {
  // A game without a content folder keeps its record unchanged: no torrent, hash or size.
  if (game.content.empty()) return true;
  fs::path folder = options_.data / "torrents";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // For id 10090 at version 3 the file is <data>/torrents/10090-v3.torrent.
  game.torrent_file =
      folder / (std::to_string(game.id) + "-v" + std::to_string(game.version) + ".torrent");
  std::string bytes;
  // With the engine, the engine writes the torrent and the bytes are read back; without it, the
  // torrent is built here and written out, so both paths hash the same file.
  if (seeder_) {
    if (!seeder_->MakeTorrent(game.content, game.torrent_file, game.match_only != 0, error))
      return false;
    std::ifstream in(game.torrent_file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    auto made = MakeTorrent(game.content, game.name, 256 * 1024, error);
    if (!made) return false;
    bytes = *made;
    std::ofstream out(game.torrent_file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      *error = "cannot write " + game.torrent_file.string();
      return false;
    }
  }
  auto info = ReadTorrent(bytes, error);
  if (!info) return false;
  game.sha1_hash = info->info_hash;
  // Sizes are truncated to whole KiB: 1,049,600 bytes gives 1025.
  game.size_k = info->total_size / 1024;
  // Seeding comes last, after the hash and size are known; a refusal fails the whole start.
  if (seeder_ && !seeder_->Seed(game.id, game.torrent_file, game.content, error)) return false;
  return true;
}

bool CStandin::Start(std::string* error) {
  auto certs = EnsureCertificates(options_.data / "tls", options_.domain, error);
  if (!certs) return false;
  certs_ = *certs;

  std::optional<Catalogue> catalogue = options_.scenario.empty()
                                           ? BuiltInSample(options_.data / "sample", error)
                                           : LoadScenario(options_.scenario, error);
  if (!catalogue) return false;
  if (!AddGeneratedGames(*catalogue, options_.data / "sample", options_.generated_games, error))
    return false;
  if (options_.big_game_mb > 0 &&
      !AddBigGame(*catalogue, options_.data / "sample", options_.big_game_mb, error)) {
    return false;
  }
  AddListOnlyPackages(*catalogue, options_.list_only_packages);

  fs::path library = options_.engine_library.empty() ? ProgramFolder() / "libLumoraBt.so"
                                                     : options_.engine_library;
  std::string seeder_error;
  seeder_ = CSeeder::Open(library, options_.seed_upload_kb, &seeder_error);

  for (GameRecord& game : catalogue->games) {
    if (!PrepareGame(game, error)) return false;
  }
  // The first line promises a seeder that serves every game.
  if (seeder_ && !seeder_->WaitUntilServing(300000, error)) return false;
  if (seeder_ && seeder_->listen_port() > 0) {
    for (CafeRecord& cafe : catalogue->cafes) {
      for (auto& [name, value] : cafe.configure) {
        // Only an empty direct_peers is filled, with the seeder's loopback address, so a
        // scenario's own value stays; a port of 0 fills nothing.
        if (name == "direct_peers" && value.empty()) {
          value = "127.0.0.1:" + std::to_string(seeder_->listen_port());
        }
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    // Each café starts with no reported local state.
    for (CafeRecord& record : catalogue->cafes) cafes_.push_back(Cafe{std::move(record), {}, {}});
    classes_ = std::move(catalogue->classes);
    games_ = std::move(catalogue->games);
  }

  HttpsServerOptions server_options = HttpsServerOptions::Tls(certs_, options_.port);
  server_options.bind_address = options_.bind_address;
  server_options.max_body_size = 64 * 1024 * 1024;
  server_ = std::make_unique<CHttpsServer>(server_options);
  // Every route is registered before Start, so no request arrives at an unregistered path.
  RegisterRest();
  RegisterRelay();
  RegisterTestApi();
  maker_.Register(*server_);
  return server_->Start(error);
}

void CStandin::Stop() {
  if (server_) server_->Stop();
  seeder_.reset();
}

Json::Value CStandin::Describe() const {
  Json::Value out(Json::objectValue);
  out["port"] = port();
  out["domain"] = options_.domain;
  out["ca"] = certs_.ca_cert.string();
  // True whenever a seeder exists, even when its seeding is switched off.
  out["seeding"] = seeder_ != nullptr;
  if (seeder_) {
    out["seed_port"] = seeder_->listen_port();
    out["seed_upload_kb"] = seeder_->upload_limit();
  }
  // mu_ is taken only after the seeder's fields, which the seeder guards with its own lock.
  std::lock_guard lock(mu_);
  out["cafes"] = Json::Value(Json::arrayValue);
  for (const Cafe& cafe : cafes_) {
    Json::Value c;
    c["account"] = cafe.record.account;
    c["server_code"] = cafe.record.server_code;
    c["ovela_id"] = cafe.record.ovela_id;
    c["t"] = cafe.record.t;
    c["sid"] = cafe.record.sid;
    out["cafes"].append(c);
  }
  out["games"] = Json::Value(Json::arrayValue);
  int list_only = 0;
  for (const GameRecord& game : games_) {
    // List-only packages are counted but not listed.
    if (game.list_only) {
      ++list_only;
      continue;
    }
    Json::Value g;
    g["id"] = game.id;
    g["name"] = game.name;
    g["class"] = game.class_name;
    g["version"] = game.version;
    g["sha1"] = game.sha1_hash;
    g["size_k"] = static_cast<Json::Int64>(game.size_k);
    g["content"] = game.content.string();
    out["games"].append(g);
  }
  out["list_only"] = list_only;
  return out;
}

}  // namespace corvane::standin
