// Usage statistics records: the install, update and launch events this
// application reports, and the counts a project's owner reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apitypes/common.h"

namespace apitypes {

// What a usage event counts.
enum class StatKind { Install, Update, Launch };
JSONX_ENUM(StatKind, {StatKind::Install, "install"}, {StatKind::Update, "update"}, {StatKind::Launch, "launch"});

// One usage event.
struct StatEvent {
  int64_t PackageID = 0;
  StatKind Kind = StatKind::Install;
};
JSONX_RECORD(StatEvent, JSONX_F(PackageID, "packageId"), JSONX_F(Kind, "kind"));

struct StatCounts {
  int64_t Installs = 0;
  int64_t Updates = 0;
  int64_t Launches = 0;
};
JSONX_RECORD(StatCounts, JSONX_F(Installs, "installs"), JSONX_F(Updates, "updates"), JSONX_F(Launches, "launches"));

// The counts of one calendar day, flat beside the day.
struct StatDay {
  std::string Day;  // "YYYY-MM-DD", Moscow time
  StatCounts Counts;
};
JSONX_RECORD(StatDay, JSONX_F(Day, "day"), JSONX_EMBED(Counts));

struct PackageStats {
  int64_t PackageID = 0;
  std::string Title;
  std::string Kind;   // "client" or "file"
  StatCounts Period;  // sums over the requested days
  StatCounts AllTime;
  std::vector<StatDay> Days;  // oldest first
};
JSONX_RECORD(PackageStats, JSONX_F(PackageID, "packageId"), JSONX_F(Title, "title"), JSONX_F(Kind, "kind"),
             JSONX_F(Period, "period"), JSONX_F(AllTime, "allTime"), JSONX_F(Days, "days"));

// A project's statistics over a period.
struct ProjectStats {
  std::string From;  // first day of the period, "YYYY-MM-DD"
  std::string To;    // last day
  StatCounts Period;
  StatCounts AllTime;
  // Days and Packages are checked by the hub client: an absent or null list
  // means the answer did not come from a hub, an empty one passes.
  std::optional<std::vector<StatDay>> Days;
  std::optional<std::vector<PackageStats>> Packages;
};
JSONX_RECORD(ProjectStats, JSONX_F(From, "from"), JSONX_F(To, "to"), JSONX_F(Period, "period"),
             JSONX_F(AllTime, "allTime"), JSONX_F(Days, "days"), JSONX_F(Packages, "packages"));

}  // namespace apitypes
