// What the database needs of the root that the file service does not offer: what a name below
// the root is without following a link, the names in a folder, a rename, and the lock that
// keeps a second process off the root. These go to the system directly; every file's bytes
// still go through the file service. Every call reaches the system through FileOps().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class IFileService;

namespace idroot {

enum class Kind { Missing, Folder, File, Link, Other, Unknown };

// The name itself, never what a link names. A regular file with more than one name is a Link
// too: what its other names belong to cannot be told from here.
Kind KindOf(const char* path);
// The same, and the size of a regular file (0 for anything else).
Kind KindOf(const char* path, uint64_t& size);
// false when the folder cannot be read.
bool ListNames(const char* folder, std::vector<std::string>& names);
// Onto a name that is not there only.
bool Rename(const char* from, const char* to);
// Over whatever file has the name.
bool RenameOver(const char* from, const char* to);

// What a power cut must not take back. A stream's bytes reach the disk (flushed, then synced
// when it is a descriptor); a folder's names (made, renamed, removed) reach it.
bool SyncFile(IFileService* files, FILE* file);
bool SyncFolder(const char* folder);
// The folder that holds a path's last name.
std::string ParentOf(const std::string& path);

// An exclusive flock on the lock file of one root, held from Acquire to Release. One process
// holds at most one root; a child made by fork shares the parent's lock until either closes
// it, and no exec'd program inherits it.
class RootLock {
 public:
  enum Result { kHeld, kHeldElsewhere, kFailed };
  static constexpr const char* kFileName = "IDDB.lock";

  // Never waits: a root another process holds answers kHeldElsewhere at once, and nothing is
  // written to it (the lock file is made only when it is not there). Taking a new root lets
  // the old one go first.
  static Result Acquire(const char* root);
  static void Release();
  static bool Holds(const char* root);
  // Whether a lock is held whose file is no longer the one at the root's lock path (removed,
  // or replaced by another file): a second process could take the root beside this one, so
  // nothing more is written until the root is taken again. Once seen, it stays so until then.
  static bool Lost();
};

// Whether a write may go to the database: not while the lock held is lost.
inline bool WriteAllowed() { return !RootLock::Lost(); }

}  // namespace idroot
