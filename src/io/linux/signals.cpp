#include "io/signals.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace tovrin {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Read by the handlers: set only while the interrupting signals are held.
int temp_dir = -1;
char temp_name[256];  // NAME_MAX + 1

struct Guarded {
  volatile uintptr_t lo, hi;
  volatile sig_atomic_t lost;
};
Guarded guarded[4];
uintptr_t page_size = 4096;

void remove_temporary_and_die(int sig) {
  if (temp_name[0]) unlinkat(temp_dir, temp_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered once the handler returns, with the default action
}

void replace_lost_page(int, siginfo_t *si, void *) {
  static uintptr_t replaced = 0;  // the page replaced last
  uintptr_t a = reinterpret_cast<uintptr_t>(si->si_addr);
  uintptr_t page = a & ~(page_size - 1);
  for (Guarded &g : guarded) {
    // A page that faults again once replaced (an emulator may not see the
    // new mapping) would loop forever: that one ends the run instead.
    if (a < g.lo || a >= g.hi || page == replaced) continue;
    if (mmap(reinterpret_cast<void *>(page), page_size, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      replaced = page;
      g.lost = 1;
      return;
    }
    break;
  }
  // Not ours: the access faults again and the default action ends the run.
  signal(SIGBUS, SIG_DFL);
}

sigset_t interrupts() {
  sigset_t s;
  sigemptyset(&s);
  for (int sig : kInterrupts) sigaddset(&s, sig);
  return s;
}

}  // namespace

void catch_signals() {
  long ps = sysconf(_SC_PAGESIZE);
  if (ps > 0) page_size = uintptr_t(ps);
  for (int sig : kInterrupts) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa = {};
    sa.sa_handler = remove_temporary_and_die;
    sa.sa_mask = interrupts();
    sigaction(sig, &sa, nullptr);
  }
  struct sigaction sa = {};
  sa.sa_sigaction = replace_lost_page;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &sa, nullptr);
}

void name_temporary(int dir, const char *name) {
  HoldSignals hold;
  temp_dir = dir;
  temp_name[0] = '\0';
  if (name && strlen(name) < sizeof temp_name) strcpy(temp_name, name);
}

void guard_mapping(const void *p, uint64_t len) {
  auto lo = reinterpret_cast<uintptr_t>(p);
  for (Guarded &g : guarded)
    if (g.lo == g.hi) {
      g.lost = 0;
      g.hi = lo + len;
      g.lo = lo;
      return;
    }
}

void unguard_mapping(const void *p) {
  for (Guarded &g : guarded)
    if (g.lo == reinterpret_cast<uintptr_t>(p) && g.lo != g.hi) {
      g.lo = 0;
      g.hi = 0;
    }
}

bool mapping_lost() {
  for (const Guarded &g : guarded)
    if (g.lo != g.hi && g.lost) return true;
  return false;
}

bool interrupt_pending() {
  sigset_t s;
  if (sigpending(&s)) return false;
  for (int sig : kInterrupts)
    if (sigismember(&s, sig)) return true;
  return false;
}

HoldSignals::HoldSignals() {
  sigset_t s = interrupts();
  sigprocmask(SIG_BLOCK, &s, &old_);
}

HoldSignals::~HoldSignals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace tovrin
