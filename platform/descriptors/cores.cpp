/*
 * Works out how many cores the process may use: its CPU affinity count, capped by its
 * control-group quota rounded up, and at least 1. For the quota, /proc/self/mountinfo tells where
 * the cpu hierarchies are mounted and /proc/self/cgroup the group's path within them. The folders
 * from that group up to the mount point are then read for the smallest limit. A quota that cannot
 * be read or parsed counts as none, which leaves the affinity to decide.
 */
#include "platform/descriptors/cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kivo::descriptors {
namespace {

constexpr std::size_t MAX_AFFINITY_CPUS = 1 << 16;

std::string_view trim(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

std::optional<long long> integer(std::string_view text) {
  text = trim(text);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole trimmed text: "100 x", an empty text and a value too large for
  // long long give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  // Copies until the stream ends instead of asking for the size, which /proc files report as 0.
  out << in.rdbuf();
  return out.str();
}

// Empty pieces are kept, so "0::/a" gives "0", "" and "/a"; the test for a version 2 group line
// relies on that. The pieces point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool has_item(std::string_view list, std::string_view item) {
  const auto items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

std::size_t affinity_cores() {
  // The kernel refuses a mask smaller than its own, so the size doubles from 1024 until the call
  // succeeds or the limit is passed.
  for (std::size_t cpus = 1024; cpus <= MAX_AFFINITY_CPUS; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const bool read = ::sched_getaffinity(0, size, set) == 0;
    const int count = read ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (read) return static_cast<std::size_t>(std::max(count, 1));
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger
  }
  // hardware_concurrency may answer 0 when the number is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// The folder of the process's group in the hierarchy mounted at `mount_point` (whose root is
// `mount_root`), given the group's path there in /proc/self/cgroup.
std::string group_folder(std::string_view mount_point, std::string_view mount_root,
                         std::string_view group) {
  if (mount_root == "/") return std::string(mount_point) + std::string(group == "/" ? "" : group);
  // The prefix must end at a path boundary: the root "/a" covers "/a" and "/a/b" but not "/ab".
  if (group.starts_with(mount_root) &&
      (group.size() == mount_root.size() || group[mount_root.size()] == '/'))
    return std::string(mount_point) + std::string(group.substr(mount_root.size()));
  return std::string(mount_point);  // a group outside what is mounted: its root is what there is
}

// The smallest quota over the group's folder and those above it, up to the mount point.
std::optional<double> smallest_quota(const std::string& mount_point, std::string folder,
                                     bool version2) {
  std::optional<double> smallest;
  // A quota on a parent also binds the groups below it, so the group's own folder is not enough.
  for (;;) {
    std::optional<double> quota;
    if (version2) {
      if (const auto text = read_text(folder + "/cpu.max")) quota = quota_cores(*text);
    } else {
      const auto q = read_text(folder + "/cpu.cfs_quota_us");
      const auto p = read_text(folder + "/cpu.cfs_period_us");
      if (q && p) quota = quota_cores(*q, *p);
    }
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
    if (folder.size() <= mount_point.size()) return smallest;
    // Drops the last path component, but never cuts into the mount point, so the walk ends exactly
    // there.
    folder.erase(std::max(folder.rfind('/'), mount_point.size()));
  }
}

// The CPU quota of the process's control group: cgroup v2, else the v1 cpu controller.
std::optional<double> group_quota() {
  const auto groups = read_text("/proc/self/cgroup");
  const auto mounts = read_text("/proc/self/mountinfo");
  if (!groups || !mounts) return std::nullopt;
  std::optional<double> smallest;
  // Keeps the smaller quota when more than one mount matches.
  const auto take = [&](std::optional<double> quota) {
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
  };
  for (const auto mount : split(*mounts, '\n')) {
    // id parent major:minor root mount-point options [optional fields] - type source options
    const auto dash = mount.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto fields = split(mount.substr(0, dash), ' ');
    const auto tail = split(mount.substr(dash + 3), ' ');
    // Fields 3 and 4 before the dash are the mount's root and mount point; the third item after it
    // holds the options that name the v1 controllers.
    if (fields.size() < 5 || tail.size() < 3) continue;
    const bool version2 = tail[0] == "cgroup2";
    if (!version2 && !(tail[0] == "cgroup" && has_item(tail[2], "cpu"))) continue;
    for (const auto line : split(*groups, '\n')) {
      // hierarchy:controllers:path
      const auto parts = split(line, ':');
      if (parts.size() < 3) continue;
      const bool matches =
          version2 ? parts[0] == "0" && parts[1].empty() : has_item(parts[1], "cpu");
      if (!matches) continue;
      const std::string mount_point(fields[4]);
      // Cut from the line by length, not taken from `parts[2]`, since the path may itself contain
      // a colon; the 2 stands for the two separators.
      const auto path = line.substr(parts[0].size() + parts[1].size() + 2);
      take(smallest_quota(mount_point, group_folder(mount_point, fields[3], path), version2));
    }
  }
  return smallest;
}

}  // namespace

// "200000 100000" means 2 cores; "max 100000" means no quota.
std::optional<double> quota_cores(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (cpu_max.substr(0, space) == "max") return std::nullopt;
  return quota_cores(cpu_max.substr(0, space), cpu_max.substr(space + 1));
}

std::optional<double> quota_cores(std::string_view cfs_quota_us, std::string_view cfs_period_us) {
  const auto quota = integer(cfs_quota_us);
  const auto period = integer(cfs_period_us);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;  // -1: no quota
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::size_t cores_within(std::size_t affinity, std::optional<double> quota) {
  std::size_t cores = std::max<std::size_t>(affinity, 1);
  // A quota of 1.5 allows 2 cores and one of 0.2 allows 1, but never more than the affinity.
  if (quota && *quota > 0)
    cores = std::min(cores, static_cast<std::size_t>(std::max(1.0, std::ceil(*quota))));
  return cores;
}

std::size_t usable_cores() { return cores_within(affinity_cores(), group_quota()); }

}  // namespace kivo::descriptors
