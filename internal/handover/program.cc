// The handover note of a program file, read from its ELF program headers without running it.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/handover/handover.h"

namespace handover {

namespace {

// Reads exactly n bytes at offset; false when the file is shorter or the read fails.
bool readAt(int fd, std::uint64_t offset, void* out, std::size_t n) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

std::uint64_t roundUp(std::uint64_t n, std::uint64_t align) {
  return (n + align - 1) / align * align;
}

// Looks for the handover note in one note segment.
std::optional<Program> findNote(std::string_view notes, std::uint64_t align) {
  while (notes.size() >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr h;
    std::memcpy(&h, notes.data(), sizeof h);
    const std::uint64_t nameAt = sizeof h;
    const std::uint64_t descAt = nameAt + roundUp(h.n_namesz, align);
    const std::uint64_t end = descAt + roundUp(h.n_descsz, align);
    if (end > notes.size() || descAt + h.n_descsz > notes.size()) return std::nullopt;
    std::string_view name = notes.substr(nameAt, h.n_namesz);
    if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    if (h.n_type == kNoteType && name == kNoteName && h.n_descsz >= 4) {
      std::string_view desc = notes.substr(descAt, h.n_descsz);
      Program p;
      std::memcpy(&p.format, desc.data(), 4);
      desc.remove_prefix(4);
      p.version = std::string(desc.substr(0, desc.find('\0')));
      return p;
    }
    notes.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace

base::Result<Program> ReadProgram(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Error::Os("open", path, errno);
  return ReadProgram(fd.get(), path);
}

base::Result<Program> ReadProgram(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error::Os("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error(path + " is not a regular file");
  if ((st.st_mode & 0111) == 0) return base::Error::Os("exec", path, EACCES);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  Elf64_Ehdr eh{};
  if (!readAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB) {
    return base::Error(path + " is not a 64-bit ELF program");
  }
  if (eh.e_phentsize != sizeof(Elf64_Phdr)) return base::Error(path + ": bad program headers");
  // A file cut short (a copy still in progress, a full disk) keeps its headers and loses its
  // end: every header table and segment must lie within the file.
  const auto within = [size](std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
  };
  if (!within(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr)) ||
      (eh.e_shnum != 0 && !within(eh.e_shoff, std::uint64_t{eh.e_shnum} * eh.e_shentsize))) {
    return base::Error(path + " is cut short (its headers lie beyond its " + std::to_string(size) +
                       " bytes)");
  }
  std::optional<Program> found;
  for (std::uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    if (!readAt(fd, eh.e_phoff + std::uint64_t{i} * sizeof ph, &ph, sizeof ph)) {
      return base::Error(path + ": program headers cut short");
    }
    if (!within(ph.p_offset, ph.p_filesz)) {
      return base::Error(path + " is cut short (a segment lies beyond its " + std::to_string(size) +
                         " bytes)");
    }
    // Notes are small; a huge one is not one of ours.
    if (found || ph.p_type != PT_NOTE || ph.p_filesz > (1 << 20)) continue;
    std::string notes(ph.p_filesz, '\0');
    if (!readAt(fd, ph.p_offset, notes.data(), notes.size())) continue;
    found = findNote(notes, ph.p_align == 8 ? 8 : 4);
  }
  if (found) return *found;
  return base::Error(path + " carries no handover note (a program that cannot take a handover)");
}

}  // namespace handover
