// A process table held in memory, for tests: what was opened and ended is written down.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "process/process_table.h"

namespace kestrava::testing {

class FakeProcessTable final : public ProcessTable {
 public:
  // Per-process settings. critical, nameReadable, refuseOpen and refuseTerminate decide what
  // OpenForTermination and the Handle answer for that pid.
  struct Proc {
    std::string name;
    std::uint64_t workingSet = 0;
    bool critical = false;       // the system's own mark
    bool nameReadable = true;    // the handle gives its image name
    bool refuseOpen = false;     // OpenProcess fails (another user's, or gone)
    bool refuseTerminate = false;
  };

  // Fails with snapshotError when it is non-empty. Otherwise it lists entries in add order, taking
  // each name from procs_, so a pid added twice appears twice with its latest name.
  Result<std::vector<ProcessEntry>> Snapshot() override {
    std::lock_guard lock(mu_);
    if (!snapshotError.empty()) return Error(snapshotError);
    std::vector<ProcessEntry> out;
    for (const auto& [pid, p] : order_) out.push_back({pid, procs_.at(pid).name});
    return out;
  }
  std::uint64_t WorkingSet(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    auto it = procs_.find(pid);
    return it == procs_.end() ? 0 : it->second.workingSet;
  }
  std::uint32_t CurrentPid() override { return self; }
  // Every requested pid is recorded before the lookup, refused ones included, so tests can tell a
  // refusal made before opening from one made after.
  Result<std::unique_ptr<ProcessHandle>> OpenForTermination(std::uint32_t pid) override {
    std::lock_guard lock(mu_);
    opened.push_back(pid);
    auto it = procs_.find(pid);
    if (it == procs_.end() || it->second.refuseOpen) return Error("Parâmetro incorreto.");
    // The handle keeps a reference to this table, so it must not outlive it.
    return std::unique_ptr<ProcessHandle>(std::make_unique<Handle>(*this, pid));
  }

  // Snapshot order is insertion order.
  void add(std::uint32_t pid, Proc p) {
    std::lock_guard lock(mu_);
    order_.emplace_back(pid, p.name);
    procs_[pid] = std::move(p);
  }
  std::vector<std::uint32_t> openedPids() const {
    std::lock_guard lock(mu_);
    return opened;
  }
  std::vector<std::uint32_t> endedPids() const {
    std::lock_guard lock(mu_);
    return ended;
  }

  // Returned by CurrentPid; fillMachine gives pid 4321 to the agent, which matches this default.
  std::uint32_t self = 4321;
  // Any non-empty text makes Snapshot fail with exactly that text.
  std::string snapshotError;

 private:
  class Handle final : public ProcessHandle {
   public:
    Handle(FakeProcessTable& t, std::uint32_t pid) : t_(t), pid_(pid) {}
    // Returns empty when nameReadable is false, which sends killProcess to the snapshot name.
    std::string ImageName() override {
      std::lock_guard lock(t_.mu_);
      const Proc& p = t_.procs_.at(pid_);
      return p.nameReadable ? p.name : std::string();
    }
    bool IsCritical() override {
      std::lock_guard lock(t_.mu_);
      return t_.procs_.at(pid_).critical;
    }
    // Records the pid and exit code only when not refused; the process stays in procs_ and keeps
    // appearing in snapshots.
    Status Terminate(std::uint32_t exitCode) override {
      std::lock_guard lock(t_.mu_);
      if (t_.procs_.at(pid_).refuseTerminate) return Error("Acesso negado.");
      t_.ended.push_back(pid_);
      t_.exitCodes.push_back(exitCode);
      return Status::Ok();
    }

   private:
    FakeProcessTable& t_;
    std::uint32_t pid_;
  };

  // Guards every container, and Handle methods lock this same mutex through t_.
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint32_t, std::string>> order_;
  std::map<std::uint32_t, Proc> procs_;
  std::vector<std::uint32_t> opened;
  std::vector<std::uint32_t> ended;

 public:
  // Parallel to ended: one exit code per successful Terminate.
  std::vector<std::uint32_t> exitCodes;
};

}  // namespace kestrava::testing
