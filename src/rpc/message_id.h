// How ids of JSON-RPC messages are compared: a request and its answer are matched by the id's
// value, however each side spells it.
#ifndef HALVOREN_RPC_MESSAGE_ID_H_
#define HALVOREN_RPC_MESSAGE_ID_H_

#include <optional>
#include <string_view>

namespace halvoren {

// A numeric id's value as the nearest double, the way a JavaScript or Python peer (or one whose
// JSON library turns integers past 64 bits into doubles) holds it: such a peer may answer
// 100000000000058720256 as 1.0000000000005872e+20, and its clients take that for the same id.
// Nothing for a string id or text that is no JSON number.
std::optional<double> IdAsDouble(std::string_view raw_id);

}  // namespace halvoren

#endif  // HALVOREN_RPC_MESSAGE_ID_H_
