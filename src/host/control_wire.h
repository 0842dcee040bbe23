// The wire of the loopback control channel between the manager window and the service, shared
// by the server (service_control.*) and the client (service_control_client.*).
//
// Both directions are 8-bit lines ending in CR LF, numbers in decimal, texts in UTF-8:
//
//   service -> client   "<full path of the executable>\r\n"            greeting
//   client  -> service  "Client2Server\r\n" | anything else (events)   role
//
//   command connection:
//     client  -> "kind,command,parameter,value\r\n" [text block for kinds -1 and -3]
//     service -> "<result>\r\n"                     [text block for kinds -2 and -3]
//   event connection (service -> client only):
//     "target,message,wparam,lparam\r\n" [text block for message 0, 12, 323 or target -1]
//
//   text block: "<text>\r\n.\r\n"; the receiver reads lines up to ".\r\n" and drops the
//   final "\r\n" of the text.
//
// Kinds (as unsigned numbers): 0 plain, 4294967295 (-1) text in, 4294967294 (-2) text out
// with parameter = capacity in UTF-16 units, 4294967293 (-3) text in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane {

class CServiceBasic;

// The ports searched by default (the program's own INI may move them: control_ports.h).
inline constexpr int kControlFirstPort = 8001;
inline constexpr int kControlPortCount = 20;
inline constexpr size_t kControlLineBuffer = 4097;

inline constexpr uint32_t kKindPlain = 0;
inline constexpr uint32_t kKindTextIn = 4294967295u;
inline constexpr uint32_t kKindTextOut = 4294967294u;
inline constexpr uint32_t kKindTextInOut = 4294967293u;

inline constexpr uint32_t kEventTargetAll = 4294967295u;  // -1
inline constexpr uint32_t kMsgMessageBox = 0;
inline constexpr uint32_t kMsgSetText = 12;
inline constexpr uint32_t kMsgSysCommand = 274;
inline constexpr uint32_t kMsgAddString = 323;
inline constexpr uint32_t kMsgLogLine = 1028;
inline constexpr uint32_t kMsgRunInSession = 1029;
inline constexpr uint32_t kMsgRunElevated = 1030;
inline constexpr uint32_t kMsgRunningStamp = 33767;
inline constexpr uint32_t kScClose = 61536;

inline constexpr char kRoleCommand[] = "Client2Server\r\n";
inline constexpr char kRoleEvent[] = "Server2Client\r\n";
inline constexpr char kTextBlockEnd[] = "\r\n.\r\n";

// Largest reply capacity served (UTF-16 units); larger requests answer 0 with an empty text.
inline constexpr uint32_t kMaxReplyCapacity = 1024 * 1024;
// Largest text block accepted from a peer, in bytes; a longer one ends the connection.
inline constexpr size_t kMaxTextBlockBytes = 4 * 1024 * 1024;

inline bool KindSendsText(uint32_t kind) { return kind == kKindTextIn || kind == kKindTextInOut; }
inline bool KindRepliesText(uint32_t kind) {
  return kind == kKindTextOut || kind == kKindTextInOut;
}

// The four numbers of a command or event line. Reading stops at the first field that does
// not start with a number (optional blanks and sign as scanf's %u); missing fields are 0.
struct ControlLine {
  uint32_t n[4] = {0, 0, 0, 0};
};
ControlLine ParseControlLine(const char* line);
std::string FormatControlLine(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
// "<text>\r\n.\r\n".
std::string FormatTextBlock(const std::string& text);
// A command's text cut to the capacity the caller gave (UTF-16 units), between characters:
// what a text-in/out request hands the command and what a reply gives back.
std::string CutUtf16(const std::string& text, size_t units);
// True for events that carry a text block.
bool EventHasText(uint32_t target, uint32_t message);

// Reads a text block (lines up to ".\r\n") and returns the text without its final "\r\n".
// At most `keep_bytes` bytes are kept; the rest is read and dropped, up to `max_bytes` in
// all. False when the connection ends, the limit is passed or `service` stops.
bool ReadTextBlock(const CServiceBasic* service, int socket, std::string* text,
                   size_t keep_bytes = kMaxTextBlockBytes, size_t max_bytes = kMaxTextBlockBytes);

}  // namespace corvane
