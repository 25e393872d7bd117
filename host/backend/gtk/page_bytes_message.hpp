// What the shell and its module in the web view's process say to each other about a large byte
// answer: the message's name, its parameters (callback id, error callback id, the file's path as
// shown in an error) with the open file as its one descriptor, and the reply once the page has it.
#pragma once

namespace host::page_bytes {

inline constexpr char kMessage[] = "host-file-answer";
inline constexpr char kParameters[] = "(dds)";
inline constexpr char kDelivered[] = "host-file-answer-delivered";
// The module's file name, in the folder the shell hands the web view (see gtk_backend.cpp).
inline constexpr char kModuleFile[] = "libhost-page-bytes.so";

}  // namespace host::page_bytes
