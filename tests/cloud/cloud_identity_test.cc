/*
 * Tests the café's cloud identity: the server code lookup on the bootstrap hosts cp and cp2, the
 * rule for what counts as a server code, and how a configuration document fills a CloudIdentity.
 * Lookup tests run against CloudTestEnv's local HTTPS server, whose handler records each request
 * and answers per host. Identity tests parse XML with pugixml in their own program folder and read
 * the log files written there.
 */
#include "cloud/cloud_identity.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>

#include "cloud_test_env.h"
#include "support/log_reader.h"

namespace corvane {
namespace {

using standin::HttpRequest;
using standin::HttpResponse;
using testing::CloudTestEnv;
using testing::RequestLog;

// A gamecenter-configure answer that holds only the given code.
std::string CodeAnswer(const std::string& code) {
  return "<gamecenter-configure><license_server_code>" + code +
         "</license_server_code></gamecenter-configure>";
}

TEST(CloudHostTest, UsesTheConfiguredDomain) {
  testing::TempDir dir;
  SetProgramFolderForTesting(dir.path());
  EXPECT_EQ(CloudHost("cp"), std::string("cp.") + kDefaultCloudDomain);
  CloudTestEnv::WriteCloudSetting(kKeyCloudDomain, "vaz.test");
  EXPECT_EQ(CloudHost("s1"), "s1.vaz.test");
}

TEST(ServerCodeTest, OnlyDnsLabelsAreCodes) {
  // A code is one DNS label; the longest good case is six ten-letter runs plus "123", 63
  // characters.
  for (const char* good : {"cp", "cp2", "S-1", "a",
                           "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij123"}) {
    EXPECT_TRUE(IsServerCode(good)) << good;
  }
  // The same run with "1234" is 64 characters and refused, as are dots, slashes, '@', spaces,
  // ports and non-ASCII letters.
  for (const char* bad :
       {"", "evil.example/x#", "a@evil.example", "s1.other", "s 1", "s1:443",
        "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij1234", "ü"}) {
    EXPECT_FALSE(IsServerCode(bad)) << bad;
  }
}

// Lookup of the café's server code on the bootstrap hosts cp and cp2.
class LookupServerCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every request is logged before the answer; a host without a set answer gets an empty 200.
    env_.server().Handle("GET", "/api/gamecenter.php", [this](const HttpRequest& r) {
      log_.Add(r);
      auto it = answers_.find(r.host);
      return it == answers_.end() ? HttpResponse::Text(200, "") : it->second;
    });
    env_.Start();
  }

  std::vector<std::string> HostsAsked() const {
    std::vector<std::string> hosts;
    for (const HttpRequest& r : log_.All()) hosts.push_back(r.host);
    return hosts;
  }

  CloudTestEnv env_;
  RequestLog log_;
  // The handler reads this map while a lookup runs, so it is filled beforehand.
  std::map<std::string, HttpResponse> answers_;  // by host; set before the lookup
};

TEST_F(LookupServerCodeTest, AnswerFromCp) {
  answers_["cp.vaz.test"] = HttpResponse::Xml(200, CodeAnswer("s1"));
  EXPECT_EQ(LookupServerCode("Café & Co"), "s1");
  EXPECT_EQ(HostsAsked(), std::vector<std::string>{"cp.vaz.test"});
  const HttpRequest r = log_.Last();
  // The account name is URL-encoded into the query, so it cannot add parameters.
  EXPECT_EQ(r.query, "action=servercode&license=Caf%C3%A9+%26+Co");
  // In the query above, "é" becomes its two UTF-8 bytes percent-encoded, spaces become '+' and '&'
  // becomes %26; decoding gives the name back.
  EXPECT_EQ(r.QueryParam("license"), "Café & Co");
  // The lookup sends no credentials.
  EXPECT_FALSE(r.HasHeader("Authorization"));
}

TEST_F(LookupServerCodeTest, EmptyCpThenCp2) {
  answers_["cp2.vaz.test"] = HttpResponse::Xml(200, CodeAnswer("s7"));
  EXPECT_EQ(LookupServerCode("acc"), "s7");
  EXPECT_EQ(HostsAsked(), (std::vector<std::string>{"cp.vaz.test", "cp2.vaz.test"}));
  // An empty answer from cp makes the lookup ask cp2 and log that it did.
  EXPECT_NE(env_.LogText().find("Connect to the backup server"), std::string::npos);
}

TEST_F(LookupServerCodeTest, RefusalIsLoggedWithoutBackup) {
  // A 403 is a refusal: its body is logged and cp2 is not asked, though it would answer.
  answers_["cp.vaz.test"] = HttpResponse::Text(403, "license acc is disabled");
  answers_["cp2.vaz.test"] = HttpResponse::Xml(200, CodeAnswer("s7"));
  EXPECT_EQ(LookupServerCode("acc"), "");
  EXPECT_EQ(HostsAsked(), std::vector<std::string>{"cp.vaz.test"});
  EXPECT_NE(env_.LogText().find("license acc is disabled"), std::string::npos);
}

TEST_F(LookupServerCodeTest, UnusableAnswersGiveEmptyText) {
  const std::string cases[] = {
      "this is not xml",
      "<html><body>maintenance</body></html>",
      "<gamecenter-configure><other>s1</other></gamecenter-configure>",
      "<other><license_server_code>s1</license_server_code></other>",
      CodeAnswer("evil.example/x#"),
      CodeAnswer("a@evil.example"),
  };
  for (const std::string& answer : cases) {
    SCOPED_TRACE(answer);
    answers_["cp.vaz.test"] = HttpResponse::Xml(200, answer);
    // Malformed XML, a wrong root or element, and a code that is not a label all give empty text.
    EXPECT_EQ(LookupServerCode("acc"), "");
  }
  // Only cp was asked each time: its answers were not empty.
  EXPECT_EQ(log_.size(), std::size(cases));
}

TEST_F(LookupServerCodeTest, ReadsTheAccountNameFromTheSettings) {
  answers_["cp.vaz.test"] = HttpResponse::Xml(200, CodeAnswer("s3"));
  // With no argument, the lookup takes the account name from the [Auth] section of the settings
  // file.
  WritePrivateProfileString(kSectionAuth, kKeyUserName, "club 7", ZizaVirazeIniPath());
  EXPECT_EQ(LookupServerCode(), "s3");
  EXPECT_EQ(log_.Last().QueryParam("license"), "club 7");
}

// --- identity from the configuration document ---------------------------------------------------

class ConfigIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { SetProgramFolderForTesting(dir_.path()); }

  pugi::xml_node Parse(const std::string& xml) {
    // Each call replaces doc_'s content, so a node from an earlier Parse is no longer valid after
    // the next one.
    EXPECT_TRUE(doc_.load_string(xml.c_str()));
    return doc_.child("gamecenter-configure");
  }

  std::string Log() { return testing::ReadLogFiles(dir_.path()); }

  testing::TempDir dir_;
  pugi::xml_document doc_;
};

TEST_F(ConfigIdentityTest, CompleteDocumentFillsAllFour) {
  CloudIdentity id;
  EXPECT_EQ(ApplyConfigIdentity(Parse("<gamecenter-configure><license_server_code>s1"
                                      "</license_server_code><license_ovela_id>42"
                                      "</license_ovela_id><t>1700000000</t><sid>sid-abc</sid>"
                                      "</gamecenter-configure>"),
                                id),
            1);
  // A document with all four values and a valid code of its own returns 1 and replaces every
  // field.
  EXPECT_EQ(id, (CloudIdentity{"s1", 42, 1700000000, "sid-abc"}));
}

TEST_F(ConfigIdentityTest, IncompleteDocuments) {
  // A document is complete only with all four values of its own: a code held from an earlier
  // document does not make up for a missing one. The code held stays for the other threads.
  struct Case {
    const char* xml;
    CloudIdentity expected;
  } cases[] = {
      // No code element.
      {"<gamecenter-configure><license_ovela_id>42</license_ovela_id><t>5</t><sid>x</sid>"
       "</gamecenter-configure>",
       {"old", 42, 5, "x"}},
      // An empty code.
      {"<gamecenter-configure><license_server_code></license_server_code>"
       "<license_ovela_id>42</license_ovela_id><t>5</t><sid>x</sid></gamecenter-configure>",
       {"old", 42, 5, "x"}},
      // A code that is not a host label is refused.
      {"<gamecenter-configure><license_server_code>a.evil/</license_server_code>"
       "<license_ovela_id>42</license_ovela_id><t>5</t><sid>x</sid></gamecenter-configure>",
       {"old", 42, 5, "x"}},
      // Missing values overwrite what was there with 0 or empty text.
      {"<gamecenter-configure><license_server_code>s2</license_server_code>"
       "<license_ovela_id>abc</license_ovela_id><t>5</t></gamecenter-configure>",
       {"s2", 0, 5, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    // Each case starts from the same filled identity, so the expected values show which fields
    // were overwritten.
    CloudIdentity id{"old", 9, 9, "old-sid"};
    // Every incomplete document returns 0, yet its other values are still written.
    EXPECT_EQ(ApplyConfigIdentity(Parse(c.xml), id), 0);
    EXPECT_EQ(id, c.expected);
  }
  // Only the presence of the logged line is checked.
  EXPECT_NE(Log().find("Incomplete game config XML data, code: 3"), std::string::npos);
}

TEST_F(ConfigIdentityTest, SharedIdentityHandsOutCopies) {
  CCloudIdentity shared;
  shared.Set({"s1", 42, 5, "sid"});
  // Get returns a copy, so the later SetServerCode leaves copy unchanged.
  CloudIdentity copy = shared.Get();
  EXPECT_TRUE(shared.SetServerCode("s2"));
  // The same label rule applies here; a refused code returns false and "s2" stays.
  EXPECT_FALSE(shared.SetServerCode("s2.evil.example"));
  EXPECT_EQ(copy.server_code, "s1");
  EXPECT_EQ(shared.ServerCode(), "s2");
  // A document without a code is incomplete and keeps the code another thread set.
  EXPECT_EQ(shared.ApplyConfig(Parse("<gamecenter-configure><license_ovela_id>7"
                                     "</license_ovela_id><t>8</t><sid>n</sid>"
                                     "</gamecenter-configure>")),
            0);
  // The other three values come from the document; the code is the one set before.
  EXPECT_EQ(shared.Get(), (CloudIdentity{"s2", 7, 8, "n"}));
}

}  // namespace
}  // namespace corvane
