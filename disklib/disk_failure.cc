// The data path's failure policies and the guard of slot calls.
#include "disklib/disk_failure.h"

#include <cerrno>
#include <cstring>

#include "disklib/disk.h"
#include "msg/msg.h"
#include "platform/diag.h"

namespace {

// Installed by the tool before it opens a disk; read by every slot call.
DiskFailurePolicyFn g_policy = nullptr;

// Slot calls under way on this thread that may be given up on.
thread_local int t_guards = 0;

}  // namespace

DiskFailurePolicyFn Disk_SetFailurePolicy(DiskFailurePolicyFn policy) {
  DiskFailurePolicyFn old = g_policy;
  g_policy = policy;
  return old;
}

DiskFailureAnswer Disk_FailAskRetry(DiskHandle* disk, int err, const char* operation) {
  const char* name = disk->name.c_str();
  const int answer = Msg_Question(Msg_RetryAbortButtons, "msg.cowdisk.retryabort",
                            "Operation on file %s failed (%s: %s).  The host filesystem may be full.\n\nIf "
                            "this is the case, then you may be able to create some space on the host file "
                            "system by deleting some files.  Then press the retry button to continue.\n",
                            name, operation, Msg_ErrNumString(err));
  if (answer == 0) return DiskFailureAnswer::kRetry;
  if (DiskAbortFn abort = Disk_GetAbortHandler()) abort(name, operation, err);
  Msg_Post(MSG_WARNING, "msg.cowdisk.corrupted", "File %s may be corrupted.\n", name);
  Panic("Exiting because of failed disk operation.\n");
}

DiskFailureAnswer Disk_FailGiveUp(DiskHandle* disk, int err, const char* operation) {
  Msg_Append("msg.disk.ioFailed", "Operation on file %s failed (%s: %s).\n", disk->name.c_str(), operation,
             Msg_ErrNumString(err));
  Log("Disk %s: %s failed: %s\n", disk->name.c_str(), operation, Msg_ErrNumString(err));
  return DiskFailureAnswer::kGiveUp;
}

bool DiskFailure_Retry(DiskHandle* disk, int err, const char* operation) {
  // A short transfer leaves errno alone: a write cut short of a local file
  // found no room, a read cut short found the file's end.
  if (err == 0) err = std::strcmp(operation, "write") == 0 ? ENOSPC : EIO;
  const DiskFailurePolicyFn policy = g_policy != nullptr && t_guards > 0 ? g_policy : Disk_FailAskRetry;
  if (policy(disk, err, operation) == DiskFailureAnswer::kRetry) return true;
  throw DiskFailureGiveUp{err};
}

DiskFailureScope::DiskFailureScope() { ++t_guards; }
DiskFailureScope::~DiskFailureScope() { --t_guards; }
