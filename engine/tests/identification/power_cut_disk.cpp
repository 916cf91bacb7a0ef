/*
 * Forwards each file call to the system and repeats its effect on a tree of numbered nodes, each
 * holding a current and a synced state. Descriptors are mapped to nodes, so writes, truncations
 * and syncs find the object they concern, while path calls walk the names from the root. After a
 * successful change the whole tree is copied into a moment together with the ids of the nodes
 * whose two states differ. A cut later rebuilds a folder from that copy alone, taking one bit of
 * the state number for each such node.
 */
#include "engine/tests/identification/power_cut_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

namespace powercut {

namespace {

std::vector<unsigned char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads by position, so the descriptor's own offset does not move. It returns false if the file
// ends early or cannot be read, so a file that is to be synced must be open for reading too.
bool ReadFd(int fd, std::vector<unsigned char>& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out.assign(size_t(st.st_size), 0);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

// The scan and moment 0 come before the installation, so the starting tree is complete when the
// first call arrives. Nothing has changed at moment 0, so it has exactly one state.
Disk::Disk(const std::string& base) : base_(base) {
  root_ = NewNode(true);
  Scan(root_, base_);
  moments_.push_back({"start", nodes_, {}});
  SetFileOpsForTest(this);
}

Disk::~Disk() { SetFileOpsForTest(nullptr); }

// Ids are never reused. A file that replaces another under the same name is thus a different
// object, and both can exist in one moment.
int Disk::NewNode(bool folder) {
  const int id = nextId_++;
  nodes_[id] = Node{id, folder, {}, {}, {}, {}};
  return id;
}

void Disk::Scan(int node, const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(dir);
  // The names are collected and the folder closed first, so deep nesting does not hold a
  // descriptor for each level.
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st;
    // lstat does not follow links, so symbolic links and special files stay out of the tree.
    if (::lstat(child.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) continue;
    const int id = NewNode(S_ISDIR(st.st_mode));
    nodes_[node].names[name] = id;
    if (S_ISDIR(st.st_mode)) {
      Scan(id, child);
    } else {
      nodes_[id].now = ReadAll(child);
    }
    nodes_[id].synced = nodes_[id].now;
    nodes_[id].syncedNames = nodes_[id].names;
  }
  nodes_[node].syncedNames = nodes_[node].names;
}

// Splits a path below base_ and walks to its parent. The parent must be a known folder, but the
// last name need not exist, which is what creating calls rely on. The slash check keeps "/a/bc"
// from passing as below "/a/b".
bool Disk::Locate(const std::string& path, int& parent, std::string& name) const {
  if (path.size() <= base_.size() + 1 || path.compare(0, base_.size(), base_) != 0 || path[base_.size()] != '/')
    return false;
  std::vector<std::string> parts;
  size_t at = base_.size() + 1;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    // Empty parts are dropped: "Set5//Dir.bin" gives "Set5" and "Dir.bin".
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.empty()) return false;
  int node = root_;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    const auto& names = nodes_.at(node).names;
    const auto it = names.find(parts[k]);
    if (it == names.end() || !nodes_.at(it->second).folder) return false;
    node = it->second;
  }
  parent = node;
  name = parts.back();
  return true;
}

int Disk::Find(const std::string& path) const {
  // Locate refuses base_ itself, but a sync of the base folder has to find the root.
  if (path == base_) return root_;
  int parent;
  std::string name;
  if (!Locate(path, parent, name)) return -1;
  const auto& names = nodes_.at(parent).names;
  const auto it = names.find(name);
  return it == names.end() ? -1 : it->second;
}

// Call this after the tree has been updated, since it copies the tree as it stands. Objects that
// neither the current nor the synced names reach are left out, because they would double the
// number of states without changing any result.
void Disk::Note(const std::string& call, const std::string& path) {
  Moment m{call + " " + (path.size() > base_.size() ? path.substr(base_.size() + 1) : path), nodes_, {}};
  // The objects a cut can reach, by the names now or the names synced.
  std::set<int> seen;
  std::vector<int> todo{root_};
  while (!todo.empty()) {
    const int id = todo.back();
    todo.pop_back();
    // An object can be reached by an old and a new name, but must be counted once.
    if (!seen.insert(id).second) continue;
    const Node& n = nodes_.at(id);
    if (n.folder ? n.names != n.syncedNames : n.now != n.synced) m.changed.push_back(id);
    for (const auto& e : n.names) todo.push_back(e.second);
    for (const auto& e : n.syncedNames) todo.push_back(e.second);
  }
  // The position in this list is the object's bit in the state number, which Write relies on.
  std::sort(m.changed.begin(), m.changed.end());
  moments_.push_back(std::move(m));
}

int Disk::Open(const char* path, int flags, mode_t mode) {
  const int before = path != nullptr ? Find(path) : -1;
  const int fd = SystemFileOps().Open(path, flags, mode);
  if (fd < 0 || path == nullptr) return fd;
  int parent;
  std::string name;
  if (before >= 0) {
    fds_[fd] = before;
  } else if (Locate(path, parent, name)) {
    // The new node has no synced bytes and its name is not synced in the parent. Until both are
    // synced, a cut may leave no file or an empty one.
    const int id = NewNode(false);
    nodes_[parent].names[name] = id;
    fds_[fd] = id;
    Note("create", path);
  } else {
    // The system reuses descriptor numbers. Without this, a file outside base could inherit the
    // node of a stream closed earlier.
    fds_.erase(fd);
  }
  return fd;
}

// Streams closed by fclose never come here: a descriptor's node is whatever opened it last.
int Disk::Close(int fd) {
  fds_.erase(fd);
  return SystemFileOps().Close(fd);
}

ssize_t Disk::PRead(int fd, void* buffer, size_t size, off_t at) { return SystemFileOps().PRead(fd, buffer, size, at); }

// A descriptor opened before the disk stood in is known by the name it has now.
std::map<int, int>::iterator Disk::Known(int fd) {
  auto it = fds_.find(fd);
  if (it != fds_.end()) return it;
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // The link gives the resolved path, so base must be free of symbolic links for the name to
  // match. readlink adds no terminator; the length n bounds the string. A hit is remembered in
  // fds_.
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (n <= 0) return fds_.end();
  const int node = Find(std::string(link, size_t(n)));
  return node >= 0 ? fds_.emplace(fd, node).first : fds_.end();
}

ssize_t Disk::PWrite(int fd, const void* buffer, size_t size, off_t at) {
  const ssize_t n = SystemFileOps().PWrite(fd, buffer, size, at);
  const auto it = Known(fd);
  if (n > 0 && it != fds_.end()) {
    std::vector<unsigned char>& now = nodes_[it->second].now;
    // Only the n bytes really written are copied, and a gap is filled with zeros as in a real
    // file: 4 bytes at 20 in a 10-byte file give 24 bytes, with zeros in 10 to 19.
    if (now.size() < size_t(at) + size_t(n)) now.resize(size_t(at) + size_t(n), 0);
    std::memcpy(now.data() + at, buffer, size_t(n));
    Note("pwrite", "#" + std::to_string(it->second));
  }
  return n;
}

// Syncing a file makes its bytes durable but not its name, which needs a sync of the parent
// folder. The real bytes are compared with the tracked ones to catch writes that did not come
// through PWrite.
void Disk::Sync(int fd) {
  const auto it = Known(fd);
  if (it == fds_.end()) return;
  Node& n = nodes_[it->second];
  if (n.folder) {
    n.syncedNames = n.names;
  } else {
    std::vector<unsigned char> real;
    if (!ReadFd(fd, real) || real != n.now)
      fault_ = "file #" + std::to_string(n.id) + " holds bytes written past the file calls";
    n.synced = n.now;
  }
}

int Disk::FSync(int fd) {
  const int rc = SystemFileOps().FSync(fd);
  if (rc == 0) {
    // Sync comes before Note, so the moment shows the object as settled. Sync has also looked the
    // descriptor up, so -1 is noted only for an untracked one.
    Sync(fd);
    Note("fsync", "#" + std::to_string(fds_.count(fd) != 0 ? fds_[fd] : -1));
  }
  return rc;
}

int Disk::FDataSync(int fd) {
  const int rc = SystemFileOps().FDataSync(fd);
  if (rc == 0) {
    Sync(fd);
    Note("fdatasync", "#" + std::to_string(fds_.count(fd) != 0 ? fds_[fd] : -1));
  }
  return rc;
}

int Disk::FStat(int fd, struct stat* st) { return SystemFileOps().FStat(fd, st); }

int Disk::FTruncate(int fd, off_t size) {
  const int rc = SystemFileOps().FTruncate(fd, size);
  const auto it = Known(fd);
  if (rc == 0 && it != fds_.end()) {
    nodes_[it->second].now.resize(size_t(size), 0);
    Note("ftruncate", "#" + std::to_string(it->second));
  }
  return rc;
}

int Disk::Rename(const char* from, const char* to) {
  int fromParent, toParent;
  std::string fromName, toName;
  const bool tracked = from != nullptr && to != nullptr && Locate(from, fromParent, fromName) && Locate(to, toParent, toName);
  const int rc = SystemFileOps().Rename(from, to);
  if (rc == 0 && tracked && nodes_[fromParent].names.count(fromName) != 0) {
    const int id = nodes_[fromParent].names[fromName];
    nodes_[fromParent].names.erase(fromName);
    // A node that had this name before stays reachable through syncedNames, so a cut can bring it
    // back. Between two folders, each folder is kept or lost separately: after the cut the file
    // may have both names or neither. Within one folder the two changes go together.
    nodes_[toParent].names[toName] = id;
    Note("rename", std::string(from) + " -> " + to);
  }
  return rc;
}

int Disk::Unlink(const char* path) {
  const int rc = SystemFileOps().Unlink(path);
  int parent;
  std::string name;
  if (rc == 0 && Locate(path, parent, name)) {
    // Only the name goes. The node stays, because the synced names may still lead to it.
    nodes_[parent].names.erase(name);
    Note("unlink", path);
  }
  return rc;
}

int Disk::Mkdir(const char* path, mode_t mode) {
  const int rc = SystemFileOps().Mkdir(path, mode);
  int parent;
  std::string name;
  if (rc == 0 && Locate(path, parent, name)) {
    // The folder starts with no synced names, so a file made in it survives for sure only after
    // this folder and its parent are synced as well.
    const int id = NewNode(true);
    nodes_[parent].names[name] = id;
    Note("mkdir", path);
  }
  return rc;
}

int Disk::Rmdir(const char* path) {
  const int rc = SystemFileOps().Rmdir(path);
  int parent;
  std::string name;
  if (rc == 0 && Locate(path, parent, name)) {
    nodes_[parent].names.erase(name);
    Note("rmdir", path);
  }
  return rc;
}

// Three changed objects give 8 states, numbered 0 to 7. The count must stay below the number of
// bits in size_t.
size_t Disk::States(size_t moment) const { return size_t(1) << moments_.at(moment).changed.size(); }

void Disk::Cut(size_t moment, size_t state, const std::string& into) const {
  Write(moments_.at(moment), root_, state, into);
}

// With changed nodes 2 and 5, state 2 is binary 10: node 2 falls back to its synced state and node
// 5 keeps its changes. A node not in the list has equal states, so the synced one serves.
void Disk::Write(const Moment& m, int id, size_t state, const std::string& into) const {
  const Node& n = m.nodes.at(id);
  const auto at = std::find(m.changed.begin(), m.changed.end(), id);
  const bool kept = at != m.changed.end() && ((state >> (at - m.changed.begin())) & 1) != 0;
  if (!n.folder) {
    const std::vector<unsigned char>& bytes = kept ? n.now : n.synced;
    std::ofstream out(into, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return;
  }
  for (const auto& e : kept ? n.names : n.syncedNames) {
    const std::string path = into + "/" + e.first;
    // A folder must exist before its content is written; the top one has to be made by the caller.
    if (m.nodes.at(e.second).folder) ::mkdir(path.c_str(), 0700);
    Write(m, e.second, state, path);
  }
}

}  // namespace powercut
