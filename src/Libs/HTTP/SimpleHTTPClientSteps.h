// The steps of a request's state machine that live in their own files (reading and parsing
// the header block, the chunked body) and the helpers they share with the rest of
// SimpleHTTPClient.cpp. Internal to the client.
#pragma once

#include <cstdint>

struct SimpleHTTPClient;

// READ_HEADER: reads until the blank line ends the header block (at most
// SIMPLEHTTP_MAX_HEADER_BLOCK bytes), then PARSE_HEADER.
void SimpleHTTPClient_ReadHeader(SimpleHTTPClient* client, uint64_t now);
// PARSE_HEADER: the status line and the headers; chooses how the body is read.
void SimpleHTTPClient_ParseHeader(SimpleHTTPClient* client);
// CHUNKED: reads a chunked body, chunk size lines, data and trailers.
void SimpleHTTPClient_Chunked(SimpleHTTPClient* client, uint64_t now);

// The request fails with the error (state FAILURE).
void SimpleHTTPClient_Fail(SimpleHTTPClient* client, int error);
bool SimpleHTTPClient_Is2xx(const SimpleHTTPClient* client);
// Whether the body goes to the receive callback (a 2xx answer to a request that has one).
bool SimpleHTTPClient_Delivers(const SimpleHTTPClient* client);
// Allocates the read and write buffer once; false (request failed) when out of memory.
bool SimpleHTTPClient_EnsureIOBuffer(SimpleHTTPClient* client);
// Stores body bytes in the download file or the response buffer; false when the request failed.
bool SimpleHTTPClient_Collect(SimpleHTTPClient* client, const uint8_t* bytes, uint32_t count);
// The body is complete: closes the file or ends the buffer, then CHECK, AUTHENTICATE or FAILURE.
void SimpleHTTPClient_BodyComplete(SimpleHTTPClient* client);
// Hands a piece to the receive callback; false when the request ended.
bool SimpleHTTPClient_Deliver(SimpleHTTPClient* client, const uint8_t* bytes, uint32_t count, uint64_t now);
// A body turn reads until the carrier has nothing more or about SIMPLEHTTP_BODY_TURN_MS have
// passed: its end, and whether time is left before it (when not, the client's turn is spent).
uint64_t SimpleHTTPClient_TurnEnd();
bool SimpleHTTPClient_TurnLeft(SimpleHTTPClient* client, uint64_t until);
