/*
 * Maps each codec, metadata format and type-mismatch policy to its printed name; a value outside
 * the listed enumerators, reachable by casting an integer, falls through the switch and prints as
 * "?".
 */
#include "zerlo/config.hpp"

namespace zerlo {

const char* printed_name(Codec codec) {
  switch (codec) {
    case Codec::Zstd:
      return "Zstd";
    case Codec::Lz4:
      return "Lz4";
    case Codec::Uncompressed:
      return "Uncompressed";
  }
  return "?";
}

const char* printed_name(MetaFormat format) {
  switch (format) {
    case MetaFormat::Json:
      return "Json";
    case MetaFormat::MsgPack:
      return "MsgPack";
  }
  return "?";
}

const char* printed_name(TypeMismatchPolicy policy) {
  switch (policy) {
    case TypeMismatchPolicy::Warn:
      return "Warn";
    case TypeMismatchPolicy::Error:
      return "Error";
  }
  return "?";
}

}  // namespace zerlo
