// Records every hub exchange can meet: the error body that the hub and the
// storage nodes send with a failed answer, the hub's ping answer, a storage
// node's address and a game server as the vote site lists it.
//
// Hub records are plain data. Members are written in the order declared here;
// on reading, members a record does not declare are ignored and names match
// without regard to case. Integers are 64-bit signed, times RFC 3339 text.
// Optional members are left out when empty; an optional time that is absent
// or null reads as no time at all (not as the zero time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/timefmt.h"
#include "pkg/jsonx/record.h"

namespace apitypes {

// What a package holds: a game client (a folder) or one file. Hub records
// keep the hub's text; it is turned into this where it is used, and a text
// this program does not know is refused there.
enum class PackageKind { Client, File };
JSONX_ENUM(PackageKind, {PackageKind::Client, "client"}, {PackageKind::File, "file"});

// The body of a failed answer from the hub or a storage node.
struct Error {
  std::string Code;     // machine code, e.g. "unauthorized"
  std::string Message;  // human-readable text
};
JSONX_RECORD(Error, JSONX_F(Code, "error"), JSONX_F(Message, "message"));

// The hub's answer to a ping.
struct Ping {
  bool OK = false;
  std::string Service;
  std::string Version;  // the hub's version
  base::Time Time;
};
JSONX_RECORD(Ping, JSONX_F(OK, "ok"), JSONX_F(Service, "service"), JSONX_F(Version, "version"),
             JSONX_F(Time, "time"));

// A storage node named in a grant or an upload plan.
struct NodeAddr {
  int64_t ID = 0;
  std::string Name;
  std::string URL;  // the node's base address
};
JSONX_RECORD(NodeAddr, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(URL, "url"));

// A game server of a project, as the vote site lists it.
struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string Chronicle;
  int64_t Rates = 0;  // rate multiplier, 0 when unknown
  std::optional<base::Time> OpensAt;
  std::string Description;
};
JSONX_RECORD(Server, JSONX_F(ID, "id"), JSONX_F(Name, "name"), JSONX_F(Chronicle, "chronicle"),
             JSONX_F(Rates, "rates"), JSONX_OPT(OpensAt, "opensAt"), JSONX_OPT(Description, "description"));

}  // namespace apitypes
