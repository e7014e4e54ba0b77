// How ids of JSON-RPC messages are compared: a request and its answer are matched by the id's
// value, however each side spells it.
#ifndef HALVOREN_RPC_MESSAGE_ID_H_
#define HALVOREN_RPC_MESSAGE_ID_H_

#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// The canonical text of a message id as its raw text gives it: a string re-escaped in the one
// text form, an integer in decimal, any other number as written. Nothing for anything else.
std::optional<std::string> CanonicalId(std::string_view raw_id);

// What an id's raw text is worth as a JSON value, as a key that is equal for equal values and
// differs otherwise: a number by its value however it is spelled (1e2 and 100, -0 and 0,
// 3000000000 and 3e+09, exactly beyond 2^53), a string by its text after unescaping ("a" and
// "\u0061"). Nothing for anything else. Keys of numbers and of strings never meet.
std::optional<std::string> IdKey(std::string_view raw_id);

// A numeric id's value as the nearest double, the way a JavaScript or Python peer (or one whose
// JSON library turns integers past 64 bits into doubles) holds it: such a peer may answer
// 100000000000058720256 as 1.0000000000005872e+20, and its clients take that for the same id.
// Nothing for a string id or text that is no JSON number.
std::optional<double> IdAsDouble(std::string_view raw_id);

}  // namespace halvoren

#endif  // HALVOREN_RPC_MESSAGE_ID_H_
