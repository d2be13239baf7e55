/* The per-file floor of the two NTFS phases on an ntfs-3g volume mounted with
 * streams_interface=windows, as a bare loop of system calls. scripts/bench builds it with cc
 * and compares the engine against it.
 *
 *   phase_reference tips <mount folder>
 *     For every regular file below the folder (links and other mounts not followed), and every
 *     named stream of it: open; read length and times; write one journal line to a journal file
 *     in the volume root opened O_DSYNC (one durable write); lengthen the stream to its cluster
 *     boundary; write zeros over the tip; fsync; cut it back; set the times back; close.
 *     items counts the files that had a tip in any of their streams.
 *   phase_reference records <mount folder> <files> <bytes>
 *     Makes a folder, creates <files> files of <bytes> bytes each in it (each written and
 *     flushed with fdatasync), then deletes them and the folder. Folder and files are named as
 *     the engine names its record files (".tmnv_fsrecords_<32 hex>", ".tmnv_mft_<32 hex>_<n>.tmp"):
 *     the length of the names is work for the file system's folder index.
 *   phase_reference populate <mount folder> <files> <deleted>
 *     Makes the benchmark's volume content: <files> small files (800 to 4,000 bytes, never a
 *     multiple of 512) in folders of 500, every 100th with a named stream, and <deleted> more
 *     that are deleted again, so that their file records are free.
 *
 *   phase_reference age <mount folder> <files>
 *     Ages a volume as years of use do: <files> files of 1,024 to 8,192 bytes in folders of
 *     1,000, every other one deleted again; the deleted ones held copies of "GAPMARK!", so that
 *     what the fill leaves of them can be counted in the raw image.
 *   phase_reference agefull <mount folder>
 *     Ages a volume until it is nearly full: pairs of a file of 1,024 to 8,192 bytes ("GAPMARK!")
 *     and a kept file of 16 to 160 KiB ("LIVEMARK") until the volume takes no more, then the
 *     small ones deleted, so that the free space lies in holes of one or two clusters.
 *
 * Prints "items=<n> bytes=<n> seconds=<s>". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

static long long cluster;
static int journal = -1;
static long long items, bytes;
static char zeros[1 << 16];

static int tip(const char* path) {
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0 || st.st_size % cluster == 0) {
    close(fd);
    return 0;
  }
  long long length = st.st_size, end = (length + cluster - 1) / cluster * cluster;
  char line[8192];
  int n = snprintf(line, sizeof line, "%lu\t%llu\t%s\t%lld\t%lld\t%ld.%09ld", (unsigned long)st.st_dev,
                   (unsigned long long)st.st_ino, path, length, end, (long)st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec);
  if (n < 0 || n >= (int)sizeof line || pwrite(journal, line, (size_t)n, 0) != n) exit(1);
  if (ftruncate(fd, end) != 0 || pwrite(fd, zeros, (size_t)(end - length), length) != end - length ||
      fsync(fd) != 0 || ftruncate(fd, length) != 0)
    exit(1);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  futimens(fd, times);
  close(fd);
  bytes += end - length;
  return 1;
}

static int visit(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)ftw;
  if (type != FTW_F || strstr(path, "/.tmnv_ref_journal") != NULL) return 0;
  int tipped = tip(path);
  char names[65536];
  ssize_t size = lgetxattr(path, "ntfs.streams.list", names, sizeof names);
  for (ssize_t at = 0; size > 0 && at < size; at += (ssize_t)strlen(names + at) + 1) {
    if (names[at] == '\0') continue;
    char stream[8192];
    snprintf(stream, sizeof stream, "%s:%s", path, names + at);
    tipped |= tip(stream);
  }
  items += tipped;
  return 0;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* root = argv[2];
  struct statvfs vfs;
  if (statvfs(root, &vfs) != 0) return 1;
  cluster = (long long)vfs.f_bsize;
  char path[4096];
  double start = now();
  if (strcmp(argv[1], "tips") == 0 && argc == 3) {
    snprintf(path, sizeof path, "%s/.tmnv_ref_journal", root);
    journal = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DSYNC, 0644);
    if (journal < 0) return 1;
    if (nftw(root, visit, 64, FTW_PHYS | FTW_MOUNT) != 0) return 1;
    close(journal);
    unlink(path);
  } else if (strcmp(argv[1], "records") == 0 && argc == 5) {
    long long files = atoll(argv[3]), size = atoll(argv[4]);
    char folder[2048];
    const char* hex = "0123456789abcdef0123456789abcdef";
    snprintf(folder, sizeof folder, "%s/.tmnv_fsrecords_%s", root, hex);
    if (mkdir(folder, 0755) != 0 || size > (long long)sizeof zeros) return 1;
    memset(zeros, 0x55, (size_t)size);
    for (long long i = 0; i < files; ++i) {
      snprintf(path, sizeof path, "%s/.tmnv_mft_%s_%lld.tmp", folder, hex, i);
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, zeros, (size_t)size) != size || fdatasync(fd) != 0) return 1;
      close(fd);
      ++items;
      bytes += size;
    }
    for (long long i = 0; i < files; ++i) {
      snprintf(path, sizeof path, "%s/.tmnv_mft_%s_%lld.tmp", folder, hex, i);
      unlink(path);
    }
    rmdir(folder);
  } else if (strcmp(argv[1], "populate") == 0 && argc == 5) {
    long long files = atoll(argv[3]), deleted = atoll(argv[4]);
    memset(zeros, 'x', sizeof zeros);
    for (long long i = 0; i < files + deleted; ++i) {
      const int gone = i >= files;
      snprintf(path, sizeof path, "%s/%s%03lld", root, gone ? "gone" : "dir", (gone ? i - files : i) / 500);
      if ((gone ? i - files : i) % 500 == 0) mkdir(path, 0755);
      size_t end = strlen(path);
      snprintf(path + end, sizeof path - end, "/f%06lld.txt", i);
      long long size = 800 + (i * 37) % 3200;
      if (size % 512 == 0) ++size;
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, zeros, (size_t)size) != size) return 1;
      close(fd);
      if (!gone && i % 100 == 0) {
        char stream[4200];
        snprintf(stream, sizeof stream, "%s:meta", path);
        fd = open(stream, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, zeros, 1000) != 1000) return 1;
        close(fd);
      }
      ++items;
      bytes += size;
    }
    for (long long i = files; i < files + deleted; ++i) {
      snprintf(path, sizeof path, "%s/gone%03lld/f%06lld.txt", root, (i - files) / 500, i);
      unlink(path);
    }
    for (long long d = 0; d * 500 < deleted; ++d) {
      snprintf(path, sizeof path, "%s/gone%03lld", root, d);
      rmdir(path);
    }
  } else if ((strcmp(argv[1], "age") == 0 && argc == 4) ||
             (strcmp(argv[1], "agefull") == 0 && argc == 3)) {
    static char gone[163840], kept[163840];
    for (size_t i = 0; i < sizeof gone; ++i) {
      gone[i] = "GAPMARK!"[i % 8];
      kept[i] = "LIVEMARK"[i % 8];
    }
    unsigned long long state = 7;
    if (argc == 3) {
      snprintf(path, sizeof path, "%s/full", root);
      if (mkdir(path, 0755) != 0) return 1;
      long long pairs = 0;
      for (int full = 0; !full; ++pairs) {
        for (int live = 0; live < 2 && !full; ++live) {
          snprintf(path, sizeof path, "%s/full/%c%06lld", root, live ? 'l' : 'd', pairs);
          state = state * 6364136223846793005ULL + 1442695040888963407ULL;
          long long size = live ? 16384 + (long long)((state >> 33) % 147457)
                                : 1024 + (long long)((state >> 33) % 7169);
          int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0 && errno != ENOSPC) return 1;
          ssize_t written = fd < 0 ? -1 : write(fd, live ? kept : gone, (size_t)size);
          if (fd >= 0 && written < 0 && errno != ENOSPC) return 1;
          /* A write the volume takes only in part, or refuses, is the volume full. */
          full = written != size;
          if (fd >= 0) close(fd);
          bytes += size;
        }
      }
      sync();
      for (long long i = 0; i < pairs; ++i) {
        snprintf(path, sizeof path, "%s/full/d%06lld", root, i);
        unlink(path);
        ++items;
      }
      printf("items=%lld bytes=%lld seconds=%.3f\n", items, bytes, now() - start);
      return 0;
    }
    long long files = atoll(argv[3]);
    for (long long i = 0; i < files; ++i) {
      snprintf(path, sizeof path, "%s/aged%03lld", root, i / 1000);
      if (i % 1000 == 0) mkdir(path, 0755);
      size_t end = strlen(path);
      snprintf(path + end, sizeof path - end, "/f%06lld", i);
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      long long size = 1024 + (long long)((state >> 33) % 7169);
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, i % 2 == 0 ? gone : kept, (size_t)size) != size) return 1;
      close(fd);
      ++items;
      bytes += size;
    }
    sync();
    for (long long i = 0; i < files; i += 2) {
      snprintf(path, sizeof path, "%s/aged%03lld/f%06lld", root, i / 1000, i);
      unlink(path);
    }
  } else {
    return 2;
  }
  printf("items=%lld bytes=%lld seconds=%.3f\n", items, bytes, now() - start);
  return 0;
}
