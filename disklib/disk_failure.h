// What the disk library does when a read or write of a disk's file fails on
// its data path (the read, write, flush and stored-runs slots): a policy the
// tool installs, once, for the whole process.
//
// The console question is the default and what pelnix-mapper keeps: the
// user is asked to retry or abort, and Abort ends the process. A server
// installs Disk_FailGiveUp instead: the failed slot call answers the error
// number, so the request that caused it fails and the server goes on.
//
// Inside the library a failed file call asks DiskFailure_Retry, which
// answers true to try again; giving up leaves the slot call at once through
// DiskFailure_Guard, its only way out, so the code between needs no error
// path of its own. Nothing is left half changed in memory by that: a write
// given up on leaves each sector with its old or its new contents, as a
// killed process does.
#pragma once

struct DiskHandle;

enum class DiskFailureAnswer { kRetry, kGiveUp };

// `err` is the failed call's errno (for a short transfer, which sets none,
// ENOSPC for a write and EIO for a read); `operation` is "read" or
// "write".
using DiskFailurePolicyFn = DiskFailureAnswer (*)(DiskHandle* disk, int err, const char* operation);

// Installs the process's policy (null: the console question); answers the
// one it replaces.
DiskFailurePolicyFn Disk_SetFailurePolicy(DiskFailurePolicyFn policy);

// The console question: "Operation on file ... failed" with Retry and Abort.
// Retry answers kRetry; Abort runs the tool's abort handler (Disk_SetAbortHandler),
// posts that the file may be corrupted and panics, so it never answers
// kGiveUp.
DiskFailureAnswer Disk_FailAskRetry(DiskHandle* disk, int err, const char* operation);

// Never asks and never ends the process: appends the failure to the pending
// message text (for the caller to log with the error it answers) and
// answers kGiveUp.
DiskFailureAnswer Disk_FailGiveUp(DiskHandle* disk, int err, const char* operation);

// For disk types: a failed file operation of `disk`. True to retry; when the
// policy gives up inside DiskFailure_Guard, does not return. Outside a
// guard (whole-disk operations such as commit and shrink, which have no
// request to fail) the console question is asked whatever the policy.
bool DiskFailure_Retry(DiskHandle* disk, int err, const char* operation);

// The way out of a slot call that was given up on; never leaves the library.
struct DiskFailureGiveUp {
  int err;
};

// Marks the running slot call as one that may be given up on.
class DiskFailureScope {
 public:
  DiskFailureScope();
  ~DiskFailureScope();
  DiskFailureScope(const DiskFailureScope&) = delete;
  DiskFailureScope& operator=(const DiskFailureScope&) = delete;
};

// Runs a slot's body `fn` (answering 0 or non-zero); a failure given up on
// inside it makes the answer that failure's errno, with *gaveUp set when
// given.
template <typename F>
int DiskFailure_Guard(F&& fn, bool* gaveUp = nullptr) {
  DiskFailureScope scope;
  try {
    return fn();
  } catch (const DiskFailureGiveUp& g) {
    if (gaveUp != nullptr) *gaveUp = true;
    return g.err;
  }
}
