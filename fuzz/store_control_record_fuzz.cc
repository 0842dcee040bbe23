// The control channel's catalogue records (commands 12-15) through their parsers. Any text must
// give a record or nothing, without a crash or a read past the text, and:
//  - a record comes exactly when the text has the fields its command needs (12, 13 with the
//    priority, 4 for the update options);
//  - no text field holds a tab, the name is the second field and the folder path the fourth
//    (update options: the last field and everything after it is not read);
//  - the 13-field form reads the first 12 fields as the 12-field form does, and only it sets
//    a priority.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "store/store_control_commands.h"

namespace {

using corvane::fuzz::Check;

bool TabFree(const std::string& s) { return s.find('\t') == std::string::npos; }

std::string Field(const std::string& text, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start = text.find('\t', start) + 1;
  return text.substr(start, text.find('\t', start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t fields = static_cast<size_t>(std::count(text.begin(), text.end(), '\t')) + 1;

  const auto edit = corvane::ParsePackageEditRecord(text, false);
  const auto insert = corvane::ParsePackageEditRecord(text, true);
  Check(edit.has_value() == (fields >= 12));
  Check(insert.has_value() == (fields >= 13));
  if (edit) {
    for (const std::string* s :
         {&edit->name, &edit->local_path, &edit->run_exe, &edit->cmd_param, &edit->class_name,
          &edit->save_data, &edit->icon_file, &edit->match_files}) {
      Check(TabFree(*s));
    }
    Check(edit->name == Field(text, 1) && edit->local_path == Field(text, 3));
    Check(edit->priority == 0);
  }
  if (insert) {
    Check(insert->id == edit->id && insert->name == edit->name && insert->size_k == edit->size_k &&
          insert->local_path == edit->local_path && insert->run_exe == edit->run_exe &&
          insert->cmd_param == edit->cmd_param && insert->class_name == edit->class_name &&
          insert->save_data == edit->save_data && insert->icon_file == edit->icon_file &&
          insert->match_only == edit->match_only && insert->match_files == edit->match_files &&
          insert->favorite == edit->favorite);
  }

  const auto options = corvane::ParseUpdateOptionsRecord(text);
  Check(options.has_value() == (fields >= 4));
  if (options) Check(options->local_path == Field(text, 3) && TabFree(options->local_path));
  return 0;
}
