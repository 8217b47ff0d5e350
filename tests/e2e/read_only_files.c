// A test tool, loaded into svel with LD_PRELOAD: it makes the files under one
// folder read-only and writable again while the process keeps them open,
// which the kernel cannot do for descriptors already open.
//
// READ_ONLY_FILES_FOLDER names the folder; while the file named by
// READ_ONLY_FILES_FLAG exists, every write-type call on a file there fails
// with EROFS, as on a file system mounted read-only: writes, truncation,
// allocation, syncing, and opening for writing or creating.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int is_read_only_path(const char* _path) {
  const char* folder = getenv("READ_ONLY_FILES_FOLDER");
  const char* flag = getenv("READ_ONLY_FILES_FLAG");
  if (!folder || !flag || !_path || access(flag, F_OK) != 0) {
    return 0;
  }
  const size_t length = strlen(folder);
  return strncmp(_path, folder, length) == 0 && (_path[length] == '/' || _path[length] == '\0');
}

// The descriptor's path is looked up on every call: a number reused for
// another file must not keep the verdict of the one closed before.
static int is_read_only(int _fd) {
  const char* flag = getenv("READ_ONLY_FILES_FLAG");
  if (!flag || access(flag, F_OK) != 0) {
    return 0;
  }
  char link[64];
  char path[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", _fd);
  const ssize_t length = readlink(link, path, sizeof(path) - 1);
  if (length <= 0) {
    return 0;
  }
  path[length] = '\0';
  return is_read_only_path(path);
}

// A relative path is taken against the working directory or the folder of
// _dirfd; svel's database is named by an absolute path.
static int opens_read_only(int _dirfd, const char* _path, int _flags) {
  if (!(_flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))) {
    return 0;
  }
  if (_path[0] == '/') {
    return is_read_only_path(_path);
  }
  char base[PATH_MAX];
  if (_dirfd == AT_FDCWD) {
    if (!getcwd(base, sizeof(base))) {
      return 0;
    }
  } else {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", _dirfd);
    const ssize_t length = readlink(link, base, sizeof(base) - 1);
    if (length <= 0) {
      return 0;
    }
    base[length] = '\0';
  }
  char path[PATH_MAX];
  snprintf(path, sizeof(path), "%s/%s", base, _path);
  return is_read_only_path(path);
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

// The checks leave errno as it was: a call that goes through must not
// show the lookups' own errors.
#define REFUSE_IF(condition)         \
  {                                  \
    const int saved = errno;         \
    const int refused = (condition); \
    errno = refused ? EROFS : saved; \
    if (refused) {                   \
      return -1;                     \
    }                                \
  }

ssize_t write(int _fd, const void* _data, size_t _size) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(write)(_fd, _data, _size);
}

ssize_t pwrite(int _fd, const void* _data, size_t _size, off_t _offset) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(pwrite)(_fd, _data, _size, _offset);
}

ssize_t pwrite64(int _fd, const void* _data, size_t _size, off64_t _offset) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(pwrite64)(_fd, _data, _size, _offset);
}

ssize_t writev(int _fd, const struct iovec* _parts, int _count) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(writev)(_fd, _parts, _count);
}

ssize_t pwritev(int _fd, const struct iovec* _parts, int _count, off_t _offset) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(pwritev)(_fd, _parts, _count, _offset);
}

int ftruncate(int _fd, off_t _length) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(ftruncate)(_fd, _length);
}

int ftruncate64(int _fd, off64_t _length) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(ftruncate64)(_fd, _length);
}

int fallocate(int _fd, int _mode, off_t _offset, off_t _length) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(fallocate)(_fd, _mode, _offset, _length);
}

int fallocate64(int _fd, int _mode, off64_t _offset, off64_t _length) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(fallocate64)(_fd, _mode, _offset, _length);
}

int posix_fallocate(int _fd, off_t _offset, off_t _length) {
  // Returns the error instead of setting errno.
  const int saved = errno;
  if (is_read_only(_fd)) {
    return EROFS;
  }
  errno = saved;
  return REAL(posix_fallocate)(_fd, _offset, _length);
}

int fsync(int _fd) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(fsync)(_fd);
}

int fdatasync(int _fd) {
  REFUSE_IF(is_read_only(_fd));
  return REAL(fdatasync)(_fd);
}

// The mode is there only when a file may be created.
#define MODE_OF(flags)                     \
  mode_t mode = 0;                         \
  if ((flags) & (O_CREAT | __O_TMPFILE)) { \
    va_list more;                          \
    va_start(more, _flags);                \
    mode = va_arg(more, mode_t);           \
    va_end(more);                          \
  }

int open(const char* _path, int _flags, ...) {
  MODE_OF(_flags);
  REFUSE_IF(opens_read_only(AT_FDCWD, _path, _flags));
  return REAL(open)(_path, _flags, mode);
}

int open64(const char* _path, int _flags, ...) {
  MODE_OF(_flags);
  REFUSE_IF(opens_read_only(AT_FDCWD, _path, _flags));
  return REAL(open64)(_path, _flags, mode);
}

int openat(int _dirfd, const char* _path, int _flags, ...) {
  MODE_OF(_flags);
  REFUSE_IF(opens_read_only(_dirfd, _path, _flags));
  return REAL(openat)(_dirfd, _path, _flags, mode);
}

int openat64(int _dirfd, const char* _path, int _flags, ...) {
  MODE_OF(_flags);
  REFUSE_IF(opens_read_only(_dirfd, _path, _flags));
  return REAL(openat64)(_dirfd, _path, _flags, mode);
}
