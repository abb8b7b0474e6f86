/* Corruption sweep: damages a copy of a library in many ways and runs tovrin
 * on each copy in every mode.
 *
 *   sweep TOVRIN LIB OLDNAME NEWNAME SCRATCH [SHARD/SHARDS]
 *
 * Copies: LIB truncated at every header, table, section and segment
 * boundary plus a stride through the rest; LIB with single bytes inverted
 * in the ELF header, the program and section headers, .dynamic, .dynsym and
 * .gnu.hash.  Modes: none, -l, -r, -f OLDNAME -t NEWNAME.  Each run must end
 * by exit (no signal, no hang: killed after 20 s) with status 0, 1 or 2,
 * and a non-zero status must leave the copy byte for byte as it was.  A
 * damaged size can ask for a growth of gigabytes; the runs may grow a file
 * to 64 MiB at most (RLIMIT_FSIZE, SIGXFSZ ignored), beyond that the growth
 * is refused, which keeps the sweep fast and tries that refusal too.
 *
 * SHARD/SHARDS (e.g. 0/2) runs every SHARDS-th copy from the SHARD-th on,
 * so that the shards of one library can run side by side.
 *
 * Prints "cases N crashes N bad-status N changed-on-refusal N" and exits 1
 * when any of the last three is not 0. */
#include <elf.h>
#include <fcntl.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static const char *tool, *scratch, *oldname, *newname;
static unsigned char *lib, *copy, *back;
static size_t lib_size;
static long cases, crashes, bad_status, changed;
static long copies, shard, shards = 1;

/* The runs write nothing to the terminal, and one that hangs is killed. */
static posix_spawn_file_actions_t quiet;
static volatile pid_t child;
static volatile sig_atomic_t timed_out;
static void on_alarm(int sig) {
  (void)sig;
  timed_out = 1;
  kill(child, SIGKILL);
}

/* The first findings are printed; the counts say how many there were. */
static int worth_printing(void) { return crashes + bad_status + changed <= 30; }

static int write_all(const char *path, const unsigned char *b, size_t n) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, b + done, n - done);
    if (w <= 0) break;
    done += (size_t)w;
  }
  close(fd);
  return done == n ? 0 : -1;
}

static size_t read_back(const char *path, unsigned char *b, size_t cap) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return (size_t)-1;
  size_t done = 0;
  ssize_t r;
  while (done < cap && (r = read(fd, b + done, cap - done)) > 0) done += (size_t)r;
  close(fd);
  return done;
}

/* Runs every mode on `copy` (n bytes); `what` describes the damage. */
static void run_modes(size_t n, const char *what) {
  if (copies++ % shards != shard) return;
  static const char *modes[][5] = {{0}, {"-l", 0}, {"-r", 0}, {"-f", 0, "-t", 0, 0}};
  for (int m = 0; m < 4; m++) {
    const char *argv[8];
    int a = 0;
    argv[a++] = tool;
    for (int i = 0; i < 4 && (modes[m][i] || (m == 3 && i < 4)); i++)
      argv[a++] = m == 3 ? (i == 1 ? oldname : i == 3 ? newname : modes[m][i])
                         : modes[m][i];
    argv[a++] = scratch;
    argv[a] = 0;
    if (write_all(scratch, copy, n)) {
      perror(scratch);
      exit(2);
    }
    cases++;
    /* posix_spawn, not fork: the copy of this process's page tables that
     * fork makes cost more than the tool's own run. */
    pid_t pid;
    int err = posix_spawn(&pid, tool, &quiet, NULL, (char **)argv, environ);
    if (err) {
      fprintf(stderr, "%s: %s\n", tool, strerror(err));
      exit(2);
    }
    child = pid;
    timed_out = 0;
    alarm(20);
    int ws;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
    alarm(0);
    const char *mode = m == 0 ? "(none)" : m == 3 ? "-f/-t" : modes[m][0];
    if (WIFSIGNALED(ws)) {
      crashes++;
      if (!worth_printing()) continue;
      if (timed_out)
        printf("HANG: killed after 20 s, mode %s, %s\n", mode, what);
      else
        printf("CRASH: signal %d, mode %s, %s\n", WTERMSIG(ws), mode, what);
      continue;
    }
    int st = WEXITSTATUS(ws);
    if (st > 2) {
      bad_status++;
      if (worth_printing()) printf("BAD STATUS %d: mode %s, %s\n", st, mode, what);
    }
    if (st != 0) {
      size_t got = read_back(scratch, back, lib_size + 1);
      if (got != n || memcmp(back, copy, n)) {
        changed++;
        if (worth_printing()) printf("CHANGED ON REFUSAL: status %d, mode %s, %s\n", st, mode, what);
      }
    }
  }
}

/* Offsets worth cutting at and ranges worth damaging, from the headers. */
static size_t cuts[8192], ncuts;
static void cut(uint64_t off) {
  if (off < lib_size && ncuts < sizeof cuts / sizeof cuts[0]) cuts[ncuts++] = off;
  if (off + 1 < lib_size && off > 0 && ncuts < sizeof cuts / sizeof cuts[0])
    cuts[ncuts++] = off - 1;
}
struct range { const char *what; uint64_t off, len; } ranges[16];
static int nranges;
static void range(const char *what, uint64_t off, uint64_t len) {
  if (off >= lib_size) return;
  if (len > lib_size - off) len = lib_size - off;
  ranges[nranges++] = (struct range){what, off, len};
}

static int cmp_size(const void *a, const void *b) {
  size_t x = *(const size_t *)a, y = *(const size_t *)b;
  return x < y ? -1 : x > y;
}

#define SCAN(Ehdr, Phdr, Shdr)                                               \
  do {                                                                       \
    const Ehdr *eh = (const Ehdr *)lib;                                      \
    cut(sizeof(Ehdr));                                                       \
    range("ELF header", 0, sizeof(Ehdr));                                    \
    range("program headers", eh->e_phoff,                                    \
          (uint64_t)eh->e_phnum * eh->e_phentsize);                          \
    range("section headers", eh->e_shoff,                                    \
          (uint64_t)eh->e_shnum * eh->e_shentsize);                          \
    for (unsigned i = 0; i <= eh->e_phnum; i++)                              \
      cut(eh->e_phoff + (uint64_t)i * eh->e_phentsize);                      \
    for (unsigned i = 0; i <= eh->e_shnum; i++)                              \
      cut(eh->e_shoff + (uint64_t)i * eh->e_shentsize);                      \
    const Phdr *ph = (const Phdr *)(lib + eh->e_phoff);                      \
    for (unsigned i = 0; i < eh->e_phnum; i++) {                             \
      cut(ph[i].p_offset);                                                   \
      cut(ph[i].p_offset + ph[i].p_filesz);                                  \
    }                                                                        \
    const Shdr *sh = (const Shdr *)(lib + eh->e_shoff);                      \
    const char *names = (const char *)lib + sh[eh->e_shstrndx].sh_offset;    \
    for (unsigned i = 0; i < eh->e_shnum; i++) {                             \
      if (sh[i].sh_type == SHT_NOBITS) continue;                             \
      cut(sh[i].sh_offset);                                                  \
      cut(sh[i].sh_offset + sh[i].sh_size);                                  \
      const char *name = names + sh[i].sh_name;                              \
      if (!strcmp(name, ".dynamic") || !strcmp(name, ".dynsym") ||           \
          !strcmp(name, ".gnu.hash"))                                        \
        range(strdup(name), sh[i].sh_offset, sh[i].sh_size);                 \
    }                                                                        \
  } while (0)

int main(int argc, char **argv) {
  if ((argc != 6 && argc != 7) ||
      (argc == 7 && (sscanf(argv[6], "%ld/%ld", &shard, &shards) != 2 ||
                     shard < 0 || shards < 1 || shard >= shards))) {
    fprintf(stderr, "usage: sweep TOVRIN LIB OLDNAME NEWNAME SCRATCH [SHARD/SHARDS]\n");
    return 2;
  }
  tool = argv[1];
  /* Limits and ignored signals pass to the spawned runs. */
  struct rlimit fsize = {64 << 20, 64 << 20};
  setrlimit(RLIMIT_FSIZE, &fsize);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa = {0};
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  oldname = argv[3];
  newname = argv[4];
  scratch = argv[5];
  struct stat st;
  int fd = open(argv[2], O_RDONLY);
  if (fd < 0 || fstat(fd, &st)) {
    perror(argv[2]);
    return 2;
  }
  lib_size = (size_t)st.st_size;
  lib = malloc(lib_size);
  copy = malloc(lib_size);
  back = malloc(lib_size + 1);
  if (read_back(argv[2], lib, lib_size) != lib_size) return 2;
  close(fd);

  for (uint64_t off = 0; off < 8; off++) cut(off);
  if (lib[EI_CLASS] == ELFCLASS64)
    SCAN(Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr);
  else
    SCAN(Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr);
  /* A stride through the rest: about 64 more cuts, at odd offsets. */
  for (uint64_t off = 3; off < lib_size; off += lib_size / 64 | 1) cut(off);
  qsort(cuts, ncuts, sizeof cuts[0], cmp_size);

  char what[128];
  long truncations = 0, flips = 0;
  for (size_t i = 0; i < ncuts; i++) {
    if (i && cuts[i] == cuts[i - 1]) continue;
    memcpy(copy, lib, cuts[i]);
    snprintf(what, sizeof what, "truncated to %zu bytes", cuts[i]);
    run_modes(cuts[i], what);
    truncations++;
  }
  /* Every byte of a range, or a stride of about 256 bytes through a large
   * one; the stride is odd so that it meets every field offset in turn. */
  for (int r = 0; r < nranges; r++) {
    uint64_t step = ranges[r].len / 256 | 1;
    for (uint64_t k = 0; k < ranges[r].len; k += step) {
      memcpy(copy, lib, lib_size);
      copy[ranges[r].off + k] ^= 0xff;
      snprintf(what, sizeof what, "byte 0x%llx (%s +%llu) inverted",
               (unsigned long long)(ranges[r].off + k), ranges[r].what,
               (unsigned long long)k);
      run_modes(lib_size, what);
      flips++;
    }
  }
  printf("%s: %ld truncations, %ld byte flips; cases %ld crashes %ld "
         "bad-status %ld changed-on-refusal %ld\n",
         argv[2], truncations, flips, cases, crashes, bad_status, changed);
  return crashes || bad_status || changed;
}
