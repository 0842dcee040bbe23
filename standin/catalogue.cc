#include "standin/catalogue.h"

#include <json/json.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace corvane::standin {
namespace {

namespace fs = std::filesystem;

// The whole file in binary. `*ok` is false only when the file could not be opened, and then the
// result is empty. An empty file gives true and an empty string.
std::string ReadAll(const fs::path& file, bool* ok) {
  std::ifstream in(file, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parent folders are created first; a failure there is not reported by itself and shows up as the
// stream failing. The check comes after close() so that a failed final flush is caught too.
bool WriteAll(const fs::path& file, const std::string& data, std::string* error) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    *error = "cannot write " + file.string();
    return false;
  }
  return true;
}

// Big-endian, as PNG requires: 16 becomes 00 00 00 10.
void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length field counts only `data`, not the type. The CRC-32 from zlib covers the type and the
// data, which is the checksum PNG defines.
void PngChunk(std::string& out, const char* type, const std::string& data) {
  PutU32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  PutU32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                          static_cast<uInt>(body.size()))));
}

// Accepts a JSON int or a numeric string. A string goes through strtol, so "7x" gives 7 and "abc"
// gives 0, not `fallback`. A missing member or any other type gives `fallback`.
int32_t IntMember(const Json::Value& v, const char* name, int32_t fallback) {
  const Json::Value& m = v[name];
  if (m.isInt()) return m.asInt();
  if (m.isString()) return static_cast<int32_t>(std::strtol(m.asCString(), nullptr, 10));
  return fallback;
}

// Integral numbers become decimal text, so "account": 123 reads as "123". A missing member or any
// other type gives `fallback`.
std::string TextMember(const Json::Value& v, const char* name, const std::string& fallback = "") {
  const Json::Value& m = v[name];
  if (m.isString()) return m.asString();
  if (m.isIntegral()) return std::to_string(m.asInt64());
  return fallback;
}

// A class or game name becomes a folder name on the café side: one plain path component.
bool IsSingleComponent(const std::string& name) {
  // "." and ".." would name the current or parent folder, and a slash, backslash or colon would
  // add a component or a drive.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string::npos;
}

// Writes `bytes` to `target` unless the file already holds exactly them.
bool WriteIfDifferent(const fs::path& target, const std::string& bytes, std::string* error) {
  // The size is compared first, so only a file of the same length is read in full. A failed read
  // falls through to rewriting the file.
  std::error_code ec;
  if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == bytes.size()) {
    bool ok = false;
    if (ReadAll(target, &ok) == bytes && ok) return true;
  }
  return WriteAll(target, bytes, error);
}

bool HasGame(const Catalogue& catalogue, int32_t id) {
  for (const GameRecord& game : catalogue.games) {
    if (game.id == id) return true;
  }
  return false;
}

}  // namespace

// The same seed and size always give the same bytes, and a shorter size gives a prefix of a longer
// one. Each 64-bit value is spread low byte first, and a size not a multiple of 8 uses only the
// leading bytes of the last value. Seed 0 starts from state 1.
std::string DeterministicBytes(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  size_t i = 0;
  while (i < size) {
    // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (int b = 0; b < 8 && i < size; ++b, ++i) out[i] = static_cast<char>(z >> (b * 8));
  }
  return out;
}

// 8-bit RGB, each row led by filter byte 0. Where (x + y) % 8 is 0 or 1 the pixel is white, giving
// diagonal stripes two pixels wide every eight. A 16x16 icon has 16 * (1 + 48) = 784 raw bytes.
// Only the low 24 bits of `rgb` reach the pixels.
std::string MakePng(int width, int height, uint32_t rgb) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      bool stripe = (x + y) % 8 < 2;
      uint32_t c = stripe ? 0xFFFFFF : rgb;
      raw += static_cast<char>(c >> 16);
      raw += static_cast<char>(c >> 8);
      raw += static_cast<char>(c);
    }
  }
  // compressBound is zlib's worst case, so the buffer is large enough. compress() sets
  // `packed_size` to the real length, and its zlib format is what IDAT holds.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(packed_size);

  // The standard eight-byte PNG signature.
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutU32(ihdr, static_cast<uint32_t>(width));
  PutU32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  PngChunk(png, "IHDR", ihdr);
  PngChunk(png, "IDAT", packed);
  PngChunk(png, "IEND", "");
  return png;
}

// Ordered name/value pairs. Scenario overrides replace values in place, so this order survives and
// unknown names go after it.
std::vector<std::pair<std::string, std::string>> DefaultConfigure() {
  return {{"game_drive", "E:"},
          {"save_drive", "D:"},
          {"license_save_userdata_range", "2"},
          {"license_web_log_enable", "0"},
          {"license_web_log_days", "30"},
          {"license_allow_update_time", "0:0-23:59"},
          {"interval_query_gamelist_secs_min", "10"},
          {"interval_query_gamelist_secs", "600"},
          {"enable_quick_update", "1"},
          {"max_seed_time", "0"},
          {"max_torrents_download", "10"},
          {"max_torrents_upload", "20"},
          {"max_torrents_active", "2000"},
          {"max_connections_download", "200"},
          {"max_connections_upload", "20"},
          {"max_download_speed_kb", "-1"},
          {"max_upload_speed_kb", "-1"},
          {"cache_size_mb", "64"},
          {"direct_peers", ""},
          {"use_internal_tracker", "1"},
          {"tracker_url", ""},
          {"max_extra_session", "0"}};
}

// Every failure sets `*error` and returns nullopt. Relative icon and content paths resolve against
// the scenario file's folder. A missing "cafes", "classes" or "games" array iterates as empty, but
// at least one café is required, and that is checked only after all classes and games have been
// read.
std::optional<Catalogue> LoadScenario(const fs::path& file, std::string* error) {
  bool ok = false;
  std::string text = ReadAll(file, &ok);
  if (!ok) {
    *error = "cannot read scenario " + file.string();
    return std::nullopt;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parse_error;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &parse_error) ||
      !root.isObject()) {
    *error = "scenario " + file.string() + " is not a JSON object: " + parse_error;
    return std::nullopt;
  }
  fs::path base = file.parent_path();
  auto resolve = [&](const std::string& p) {
    return fs::path(p).is_absolute() ? fs::path(p) : base / p;
  };
  Catalogue catalogue;
  for (const Json::Value& c : root["cafes"]) {
    CafeRecord cafe;
    cafe.account = TextMember(c, "account");
    if (cafe.account.empty()) {
      *error = "a café without \"account\"";
      return std::nullopt;
    }
    cafe.password = TextMember(c, "password");
    cafe.server_code = TextMember(c, "server_code", "s1");
    // The default is 42 plus the café's index: the first café without one gets 42, the third 44.
    cafe.ovela_id = IntMember(c, "ovela_id", 42 + static_cast<int32_t>(catalogue.cafes.size()));
    cafe.t = IntMember(c, "t", 1700000000);
    cafe.sid = TextMember(c, "sid", "sid-" + cafe.account);
    cafe.configure = DefaultConfigure();
    const Json::Value& conf = c["configure"];
    if (conf.isObject()) {
      // A name already present has its value replaced where it stands; a new name is appended.
      for (const std::string& name : conf.getMemberNames()) {
        std::string value = TextMember(conf, name.c_str());
        bool replaced = false;
        for (auto& [key, old] : cafe.configure) {
          if (key == name) {
            old = value;
            replaced = true;
          }
        }
        if (!replaced) cafe.configure.emplace_back(name, value);
      }
    }
    catalogue.cafes.push_back(std::move(cafe));
  }
  for (const Json::Value& c : root["classes"]) {
    ClassRecord record;
    record.name = TextMember(c, "name");
    if (!IsSingleComponent(record.name)) {
      *error = "class name \"" + record.name + "\" is not a single folder name";
      return std::nullopt;
    }
    std::string icon = TextMember(c, "icon");
    if (!icon.empty()) {
      record.icon_png = ReadAll(resolve(icon), &ok);
      if (!ok) {
        *error = "cannot read icon " + icon;
        return std::nullopt;
      }
    } else {
      // The default colour steps by 0x202020 per class: the first is 0x3060C0, the second
      // 0x5080E0.
      record.icon_png =
          MakePng(16, 16, 0x3060C0 + 0x202020 * static_cast<uint32_t>(catalogue.classes.size()));
    }
    record.update_date = IntMember(c, "update_date", 1700000000);
    catalogue.classes.push_back(std::move(record));
  }
  for (const Json::Value& g : root["games"]) {
    GameRecord game;
    game.id = IntMember(g, "id", 0);
    game.name = TextMember(g, "name");
    // Because the id goes through IntMember, the string "12" is accepted. Zero, a negative id or
    // an unparsable string fails here.
    if (game.id <= 0 || !IsSingleComponent(game.name)) {
      *error = "a game needs a positive \"id\" and a \"name\" that is one folder name";
      return std::nullopt;
    }
    game.class_name = TextMember(g, "class");
    game.version = IntMember(g, "version", 1);
    game.update_date = IntMember(g, "update_date", 1700000000);
    game.run_exe = TextMember(g, "run_exe");
    game.cmd_param = TextMember(g, "cmd_param");
    game.save_data = TextMember(g, "save_data");
    game.provider = TextMember(g, "provider");
    game.match_files = TextMember(g, "match_files");
    game.steam_app_id = TextMember(g, "steam_app_id");
    game.auto_update = IntMember(g, "auto_update", 1);
    game.priority = IntMember(g, "priority", 0);
    game.recommended = IntMember(g, "recommended", 0);
    game.show_mode = IntMember(g, "show_mode", 0);
    game.hot = IntMember(g, "hot", 0);
    game.match_only = IntMember(g, "match_only", 0);
    game.game_type = IntMember(g, "game_type", 0);
    game.rating = IntMember(g, "rating", 0);
    game.has_license = IntMember(g, "has_license", 0);
    // Without "content" the path stays empty; with it, the folder must already exist.
    std::string content = TextMember(g, "content");
    if (!content.empty()) {
      game.content = resolve(content);
      if (!fs::is_directory(game.content)) {
        *error = "content folder of game " + std::to_string(game.id) + " missing: " + content;
        return std::nullopt;
      }
    }
    // Duplicate ids are found by a linear scan, and only after the game's other checks have
    // passed.
    for (const GameRecord& other : catalogue.games) {
      if (other.id == game.id) {
        *error = "game id " + std::to_string(game.id) + " appears twice";
        return std::nullopt;
      }
    }
    catalogue.games.push_back(std::move(game));
  }
  if (catalogue.cafes.empty()) {
    *error = "the scenario names no café";
    return std::nullopt;
  }
  return catalogue;
}

// Ids run from 11001 upwards. A taken id stops the loop, and games appended before it stay in the
// catalogue. Files go under <folder>/generated/<id>.
bool AddGeneratedGames(Catalogue& catalogue, const fs::path& folder, int count,
                       std::string* error) {
  for (int i = 0; i < count; ++i) {
    const int32_t id = 11001 + i;
    if (HasGame(catalogue, id)) {
      *error = "generated game id " + std::to_string(id) + " is taken";
      return false;
    }
    char name[32];
    std::snprintf(name, sizeof name, "Game %04d", i + 1);
    GameRecord game;
    game.id = id;
    game.name = name;
    game.class_name = "Games";
    game.run_exe = "game.exe";
    game.update_date = 1700000000 + id;
    game.content = folder / "generated" / std::to_string(id);
    // The two files use `seed` and `seed + 1`, and seeds are 16 apart per id. For i = 0: id 11001,
    // seed 1176016, game.exe 65536 bytes, pack.dat 262144 bytes. For i = 1 the sizes are 65537 and
    // 262161.
    const uint64_t seed = 1000000 + static_cast<uint64_t>(id) * 16;
    // Sizes differ from game to game so that no two torrents are alike.
    if (!WriteIfDifferent(game.content / "game.exe", DeterministicBytes(seed, 64 * 1024 + i),
                          error) ||
        !WriteIfDifferent(game.content / "data" / "pack.dat",
                          DeterministicBytes(seed + 1, 256 * 1024 + 17 * i), error)) {
      return false;
    }
    catalogue.games.push_back(std::move(game));
  }
  return true;
}

// Fixed id 10090. `megabytes` is split into four equal parts by integer division: 10 gives four
// files of 2621440 bytes, plus a 128 KiB executable. The seeds 9001 and 9100 to 9103 are fixed, so
// the same size always gives the same content.
bool AddBigGame(Catalogue& catalogue, const fs::path& folder, int megabytes, std::string* error) {
  constexpr int32_t kId = 10090;
  if (HasGame(catalogue, kId)) {
    *error = "the big game's id " + std::to_string(kId) + " is taken";
    return false;
  }
  GameRecord game;
  game.id = kId;
  game.name = "Big Game";
  game.class_name = "Games";
  game.run_exe = "bin\\big.exe";
  game.update_date = 1700000000 + kId;
  game.content = folder / "big" / std::to_string(kId);
  const size_t part = static_cast<size_t>(megabytes) * 1024 * 1024 / 4;
  if (!WriteIfDifferent(game.content / "bin" / "big.exe", DeterministicBytes(9001, 128 * 1024),
                        error)) {
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    const fs::path file = game.content / "data" / ("part" + std::to_string(i + 1) + ".pak");
    if (!WriteIfDifferent(file, DeterministicBytes(9100 + static_cast<uint64_t>(i), part), error))
      return false;
  }
  catalogue.games.push_back(std::move(game));
  return true;
}

// Writes no files and sets no content folder; the hash and size are given directly. Ids start at
// 30001, the class alternates Games/Tools by parity, the version cycles 1 to 5, and auto-update is
// off.
void AddListOnlyPackages(Catalogue& catalogue, int count) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < count; ++i) {
    GameRecord game;
    game.id = 30001 + i;
    char name[32];
    std::snprintf(name, sizeof name, "Listed %05d", i + 1);
    game.name = name;
    game.class_name = i % 2 == 0 ? "Games" : "Tools";
    game.run_exe = "listed.exe";
    game.update_date = 1700000000 + i;
    game.auto_update = 0;
    game.version = 1 + i % 5;
    // An info-hash of its own: 40 hex digits derived from the id.
    const std::string digest = DeterministicBytes(static_cast<uint64_t>(game.id) * 7919, 20);
    for (unsigned char c : digest) {
      game.sha1_hash += kHex[c >> 4];
      game.sha1_hash += kHex[c & 15];
    }
    // Cycles from 1024 to 5119 KiB every 4096 packages.
    game.size_k = 1024 + i % 4096;
    game.list_only = true;
    catalogue.games.push_back(std::move(game));
  }
}

// One café, two classes and four games, whose files go under <folder>/content/<id>. One seed
// counter runs across every file of every game in order, so inserting or reordering a file changes
// the bytes of all files after it.
std::optional<Catalogue> BuiltInSample(const fs::path& folder, std::string* error) {
  Catalogue catalogue;
  CafeRecord cafe;
  cafe.account = "cafe1";
  cafe.password = "secret";
  cafe.server_code = "s1";
  cafe.ovela_id = 42;
  cafe.t = 1700000000;
  cafe.sid = "sid-abc";
  cafe.configure = DefaultConfigure();
  catalogue.cafes.push_back(cafe);

  catalogue.classes.push_back({"Games", MakePng(16, 16, 0x2080E0), 1700000100});
  catalogue.classes.push_back({"Tools", MakePng(16, 16, 0xE08020), 1700000200});

  struct SampleFile {
    const char* path;
    size_t size;
  };
  struct SampleGame {
    int32_t id;
    const char* name;
    const char* class_name;
    const char* run_exe;
    std::vector<SampleFile> files;
  };
  const std::vector<SampleGame> games = {
      {10001,
       "Lumora",
       "Tools",
       "lumora.exe",
       {{"lumora.exe", 400 * 1024},
        {"html/js/ovela.js", 0},
        {"html/images/logo.png", 0},
        {"html/images/background.png", 0}}},
      {10002,
       "Star Racer",
       "Games",
       "bin\\starracer.exe",
       {{"bin/starracer.exe", 1536 * 1024},
        {"data/tracks/track1.pak", 1024 * 1024},
        {"data/cars/car.pak", 700 * 1024 + 123},
        {"readme.txt", 0}}},
      {10003,
       "Dungeon Quest",
       "Games",
       "dq.exe",
       {{"dq.exe", 900 * 1024 + 7},
        {"maps/level1.map", 2 * 1024 * 1024},
        {"maps/level2/boss.map", 300 * 1024}}},
      {10004,
       "Pixel Chess",
       "Games",
       "chess.exe",
       {{"chess.exe", 256 * 1024}, {"assets/pieces.dat", 768 * 1024 + 1}, {"assets/board.png", 0}}},
  };
  uint64_t seed = 1;
  for (const SampleGame& sample : games) {
    GameRecord game;
    game.id = sample.id;
    game.name = sample.name;
    game.class_name = sample.class_name;
    game.run_exe = sample.run_exe;
    game.version = 1;
    game.update_date = 1700000000 + sample.id;
    game.content = folder / "content" / std::to_string(sample.id);
    for (const SampleFile& file : sample.files) {
      std::string bytes;
      std::string path = file.path;
      // A non-zero size gets seeded bytes. A zero size gets content by kind instead: a PNG, a
      // fixed script, or one text line with the game's name.
      if (file.size > 0) {
        bytes = DeterministicBytes(seed, file.size);
      } else if (path.ends_with(".png")) {
        // The colour comes from the seed, masked to 24 bits.
        bytes = MakePng(32, 32, static_cast<uint32_t>(seed * 0x1F3D5B) & 0xFFFFFF);
      } else if (path.ends_with("ovela.js")) {
        bytes =
            "// Lumora menu script placeholder; the café server writes its own.\n"
            "var theGames = [];\n";
      } else {
        bytes = std::string(sample.name) + " sample content\r\n";
      }
      // The seed advances for every file, including those whose content does not use it.
      ++seed;
      fs::path target = game.content / path;
      bool same = false;
      std::error_code ec;
      // The same skip as WriteIfDifferent: the file is read only when its size already matches.
      if (fs::is_regular_file(target, ec) && fs::file_size(target, ec) == bytes.size()) {
        bool ok = false;
        same = ReadAll(target, &ok) == bytes;
      }
      if (!same && !WriteAll(target, bytes, error)) return std::nullopt;
    }
    catalogue.games.push_back(std::move(game));
  }
  return catalogue;
}

}  // namespace corvane::standin
