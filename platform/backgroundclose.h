#pragma once

// Closes a descriptor on a thread of its own, for descriptors whose close waits for the
// kernel: closing an inotify instance takes milliseconds (the kernel waits for every reader
// of its marks to finish), and on the thread of the byte path that time is taken from every
// other channel's bytes. The descriptor must not be used after this call; its number is only
// free once the close has run. Any thread.
void CloseInBackground(int fd);
