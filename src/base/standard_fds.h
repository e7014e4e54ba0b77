#ifndef HALVOREN_BASE_STANDARD_FDS_H_
#define HALVOREN_BASE_STANDARD_FDS_H_

namespace halvoren {

// Fills each of descriptors 0, 1 and 2 that the launcher left closed, so that no descriptor of
// ours (the channel above all) can take a standard stream's number and receive bytes meant for
// the client. /dev/null opened for reading only fills it: reading it is an input that has ended,
// and writing it fails as it would on the closed descriptor, so that output meant for a client
// that is not there is never taken as delivered. Where /dev/null cannot be opened, an end of a
// pipe whose other end is closed at once does the same: for 0 the reading end, for 1 and 2 the
// writing end. Open descriptors are left exactly as received. Neither filling is close-on-exec:
// they stand for standard streams, which a child is meant to inherit. Returns false when a
// descriptor stays closed (not even a pipe could be made); nothing must be opened then.
bool EnsureStandardDescriptors();

}  // namespace halvoren

#endif  // HALVOREN_BASE_STANDARD_FDS_H_
