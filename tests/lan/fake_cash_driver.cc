// A stand-in for the cash register's driver library, with the eight exports the program calls.
// Built once complete and once without each export (FAKE_OMIT_<name>).
//
// Behaviour from the environment of the test process:
//   CORVANE_FAKE_CASH_MODE  opened        the shift is open
//                           reopens       closed until an openShift task ran
//                           stays_closed  closed whatever runs
//                           not_opened    is_opened reports false
//                           null_handle   create hands out no handle
//   CORVANE_FAKE_CASH_LOG   a file that gets one line per call ("task <text>" per processed task,
//                           "unload" when the library is unloaded)
// The result of a shift status task is {"state": "opened"} or {"state": "closed"}; of any
// other task "done:" followed by the task text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr int kJsonParam = 65645;

struct FakeHandle {
  std::wstring param;
  std::wstring result;
  bool opened = false;
  bool shift_opened = false;
};

std::string Mode() {
  const char* mode = std::getenv("CORVANE_FAKE_CASH_MODE");
  return mode != nullptr ? mode : "opened";
}

[[maybe_unused]] std::string Utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t w : text) {
    const auto c = static_cast<unsigned>(w);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

void Record(const std::string& line) {
  const char* file = std::getenv("CORVANE_FAKE_CASH_LOG");
  if (file == nullptr) return;
  if (FILE* f = std::fopen(file, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

__attribute__((destructor)) void OnUnload() { Record("unload"); }

}  // namespace

extern "C" {

#ifndef FAKE_OMIT_create
int libfptr_create(void** handle) {
  Record("create");
  auto* fake = Mode() == "null_handle" ? nullptr : new FakeHandle;
  if (fake != nullptr) fake->shift_opened = Mode() == "opened";
  *handle = fake;
  return fake != nullptr ? 0 : -1;
}
#endif

#ifndef FAKE_OMIT_destroy
int libfptr_destroy(void** handle) {
  Record(*handle != nullptr ? "destroy" : "destroy null");
  delete static_cast<FakeHandle*>(*handle);
  *handle = nullptr;
  return 0;
}
#endif

#ifndef FAKE_OMIT_set_param_str
void libfptr_set_param_str(void* handle, int param, const wchar_t* value) {
  if (handle == nullptr) return;
  static_cast<FakeHandle*>(handle)->param = param == kJsonParam ? value : L"wrong parameter";
}
#endif

#ifndef FAKE_OMIT_get_param_str
int libfptr_get_param_str(void* handle, int param, wchar_t* value, int size) {
  if (handle == nullptr || size <= 0) return -1;
  char line[32];  // not std::to_string: its digit table would keep the library loaded
  std::snprintf(line, sizeof line, "get %d", size);
  Record(line);
  const std::wstring text =
      param == kJsonParam ? static_cast<FakeHandle*>(handle)->result : L"wrong parameter";
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::wmemcpy(value, text.data(), n);
  value[n] = L'\0';
  return static_cast<int>(text.size());
}
#endif

#ifndef FAKE_OMIT_open
int libfptr_open(void* handle) {
  Record(handle != nullptr ? "open" : "open null");
  if (handle == nullptr) return -1;
  static_cast<FakeHandle*>(handle)->opened = Mode() != "not_opened";
  return 0;
}
#endif

#ifndef FAKE_OMIT_close
int libfptr_close(void* handle) {
  Record(handle != nullptr ? "close" : "close null");
  if (handle != nullptr) static_cast<FakeHandle*>(handle)->opened = false;
  return 0;
}
#endif

#ifndef FAKE_OMIT_is_opened
int libfptr_is_opened(void* handle) {
  return handle != nullptr && static_cast<FakeHandle*>(handle)->opened ? 1 : 0;
}
#endif

#ifndef FAKE_OMIT_process_json
int libfptr_process_json(void* handle) {
  if (handle == nullptr) return -1;
  auto* fake = static_cast<FakeHandle*>(handle);
  const std::string task = Utf8(fake->param);
  Record("task " + task);
  if (task.find("openShift") != std::string::npos && Mode() == "reopens") {
    fake->shift_opened = true;
  }
  if (task.find("getShiftStatus") != std::string::npos) {
    fake->result = fake->shift_opened ? L"{\"state\": \"opened\"}" : L"{\"state\": \"closed\"}";
  } else {
    fake->result = L"done:" + fake->param;
  }
  return 0;
}
#endif

}  // extern "C"
