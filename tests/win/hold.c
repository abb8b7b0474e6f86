/* Holds a file open as another Windows program would, for the tests of
 * the Windows build:
 *
 *   hold.exe FILE write|read
 *
 * write: open for writing, shared for reading only (a program writing it);
 * read: open for reading without sharing its deletion, as most programs
 * open a file (CreateFile's share mode FILE_SHARE_READ).  Once the file is
 * open, FILE.held appears; the program ends when FILE.release appears, or
 * after a minute. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  int write = strcmp(argv[2], "write") == 0;
  HANDLE h = CreateFileA(argv[1], write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, NULL,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return 1;
  char held[MAX_PATH], release[MAX_PATH];
  snprintf(held, sizeof held, "%s.held", argv[1]);
  snprintf(release, sizeof release, "%s.release", argv[1]);
  CloseHandle(CreateFileA(held, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
  for (int i = 0; i < 600 && GetFileAttributesA(release) == INVALID_FILE_ATTRIBUTES; i++)
    Sleep(100);
  CloseHandle(h);
  return 0;
}
