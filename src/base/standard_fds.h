#ifndef HALVOREN_BASE_STANDARD_FDS_H_
#define HALVOREN_BASE_STANDARD_FDS_H_

namespace halvoren {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the launcher left closed, so that no
// descriptor of ours (the channel above all) can take a standard stream's number and receive
// bytes meant for the client. Open descriptors are left exactly as received.
void EnsureStandardDescriptors();

}  // namespace halvoren

#endif  // HALVOREN_BASE_STANDARD_FDS_H_
