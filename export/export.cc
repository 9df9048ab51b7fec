// The export object.
#include "export/export.h"

#include "disklib/disk.h"

Export::Export(DiskHandle* disk, Extent extent, bool readOnly, ExportSettings settings, bool ownsDisk)
    : disk_(disk, Closer{ownsDisk}),
      extent_(extent),
      readOnly_(readOnly || disk->write == nullptr),
      settings_(settings) {
  // Without flushes the kernel's driver takes the device for one without a
  // cache: every write must be in the disk's files when its reply goes out.
  if (disk->write != nullptr) Disk_SetNeverFlushed(disk, !settings.flushes);
}

Export::Export(DiskHandle* disk, Extent extent, bool readOnly, ExportSettings settings, std::mutex* sharedDiskLock)
    : Export(disk, extent, readOnly, settings, false) {
  lock_ = sharedDiskLock;
}

Export::~Export() = default;

void Export::Closer::operator()(DiskHandle* disk) const {
  if (owns && disk != nullptr) disk->close(disk);
}
