#pragma once

#include <string>

namespace tmnv {

// "https://" + the schema host (a build setting) + "/norvane/erasure-record/1.0": the default
// `schema` of a new record and the only value a record may carry when it is read.
const std::string& RecordSchemaId();

// "https://" + the schema host + "/norvane/erasure-record-deletion/1.0": the default `schema` of
// a new deletion note; nothing compares a note's schema.
const std::string& DeletionNoteSchemaId();

}  // namespace tmnv
