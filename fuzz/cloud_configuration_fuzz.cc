// The cloud's server-code lookup answer and configuration document through their readers. Any
// text must give a result without a crash or a read past it, and:
//  - a looked-up server code is empty or a DNS label, and a label is taken exactly as the
//    answer's license_server_code text holds it;
//  - applying a configuration keeps a server code that is a DNS label (the old one when the
//    document names none or a refused one), says 1 exactly when the document named a valid code
//    and the identity is complete, and applying it a second time changes nothing;
//  - the identity read, written back as a configuration document, reads back the same.
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "cloud/cloud_identity.h"
#include "fuzz_support.h"
#include "xml_escape.h"

namespace {

using corvane::fuzz::Check;
using corvane::fuzz::XmlEscape;

std::string ConfigurationOf(const corvane::CloudIdentity& identity) {
  return "<gamecenter-configure><license_server_code>" + XmlEscape(identity.server_code) +
         "</license_server_code><license_ovela_id>" + std::to_string(identity.ovela_id) +
         "</license_ovela_id><t>" + std::to_string(identity.t) + "</t><sid>" +
         XmlEscape(identity.sid) + "</sid></gamecenter-configure>";
}

int Apply(const std::string& text, corvane::CloudIdentity& identity) {
  pugi::xml_document document;
  document.load_buffer(text.data(), text.size());
  return corvane::ApplyConfigIdentity(document.child("gamecenter-configure"), identity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::fuzz::ScratchProgramFolder();
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string code = corvane::ServerCodeFromAnswer(text);
  Check(code.empty() || corvane::IsServerCode(code));
  {
    pugi::xml_document document;
    if (document.load_buffer(text.data(), text.size())) {
      const std::string raw =
          document.child("gamecenter-configure").child("license_server_code").text().get();
      Check(code == (corvane::IsServerCode(raw) ? raw : std::string()));
    } else {
      Check(code.empty());
    }
  }

  const corvane::CloudIdentity before{"cp", 7, 9, "old"};
  corvane::CloudIdentity identity = before;
  const int complete = Apply(text, identity);
  // Whether the configuration names a valid code of its own, read as Apply reads it (what was
  // parsed, also of a document that did not parse to its end).
  bool names_code = false;
  {
    pugi::xml_document document;
    document.load_buffer(text.data(), text.size());
    names_code = corvane::IsServerCode(
        document.child("gamecenter-configure").child("license_server_code").text().get());
  }
  Check(complete == (identity.IsComplete() && names_code ? 1 : 0));
  Check(corvane::IsServerCode(identity.server_code));

  corvane::CloudIdentity again = identity;
  Check(Apply(text, again) == complete && again == identity);

  corvane::CloudIdentity fresh{"zz", 0, 0, ""};
  Check(Apply(ConfigurationOf(identity), fresh) == (identity.IsComplete() ? 1 : 0));
  // A sid holding a NUL byte cannot travel through a document (the reader stops at it).
  if (identity.sid.find('\0') == std::string::npos) Check(fresh == identity);
  return 0;
}
