#pragma once
// Internal to the MongoDB driver: the libmongoc functions it needs that the
// library exports and its headers leave out. They are looked up as the
// program runs, not linked: a library without one fails MongoDB connects
// alone (the build checks the library it links, cmake/MongocPrivateSymbols.cmake).
#include <mongoc/mongoc.h>

#include <string>

namespace qdb::mongo {

struct PrivateSymbols {
    // The initiator every libmongoc 1.x client starts with (plain or TLS, as the connection text asks).
    mongoc_stream_t* (*default_stream_initiator)(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                                 void* user_data, bson_error_t* error) = nullptr;
    // The pool's initiator, which its monitors' connections and every client
    // it makes use; the public mongoc_client_set_stream_initiator reaches the clients alone.
    void (*pool_set_stream_initiator)(mongoc_client_pool_t* pool, mongoc_stream_initiator_t initiator,
                                      void* user_data) = nullptr;
    // How libmongoc reads a host name and port.
    bool (*host_list_from_string_with_err)(mongoc_host_list_t* host, const char* address,
                                           bson_error_t* error) = nullptr;
    // The name of the first one the library lacks; empty when it has them all.
    std::string missing;
};

// Looked up once; what is missing stays null.
const PrivateSymbols& private_symbols() noexcept;

// Throws a Database error naming the first function the library lacks.
void require_private_symbols();

}  // namespace qdb::mongo
