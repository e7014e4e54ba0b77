#ifndef HALVOREN_BASE_STANDARD_FDS_H_
#define HALVOREN_BASE_STANDARD_FDS_H_

namespace halvoren {

// Fills each of descriptors 0, 1 and 2 that the launcher left closed, so that no descriptor of
// ours (the channel above all) can take a standard stream's number and receive bytes meant for
// the client. /dev/null fills it; where that cannot be opened, an end of a pipe whose other end
// is closed at once: for 0 the reading end, an input that has ended, and for 1 and 2 the writing
// end, on which writes fail as they would on the closed descriptor. Open descriptors are left
// exactly as received. Neither filling is close-on-exec: they stand for standard streams, which
// a child is meant to inherit. Returns false when a descriptor stays closed (not even a pipe
// could be made); nothing must be opened then.
bool EnsureStandardDescriptors();

}  // namespace halvoren

#endif  // HALVOREN_BASE_STANDARD_FDS_H_
