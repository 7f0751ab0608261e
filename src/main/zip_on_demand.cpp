// libzip, opened when the first package is unpacked instead of before main (with libcrypto and
// libbz2 under it; see crypto_on_demand.cpp). When it cannot be opened, no archive opens and the
// error says why.
#include <dlfcn.h>
#include <zip.h>

namespace {

template <typename F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

struct ZipFunctions {
  void (*discard)(zip_t*) = nullptr;
  void (*error_fini)(zip_error_t*) = nullptr;
  void (*error_init_with_code)(zip_error_t*, int) = nullptr;
  const char* (*error_strerror)(zip_error_t*) = nullptr;
  int (*fclose)(zip_file_t*) = nullptr;
  zip_t* (*fdopen)(int, int, int*) = nullptr;
  const char* (*file_strerror)(zip_file_t*) = nullptr;
  zip_file_t* (*fopen_index)(zip_t*, zip_uint64_t, zip_flags_t) = nullptr;
  zip_int64_t (*fread)(zip_file_t*, void*, zip_uint64_t) = nullptr;
  const char* (*get_name)(zip_t*, zip_uint64_t, zip_flags_t) = nullptr;
  zip_int64_t (*get_num_entries)(zip_t*, zip_flags_t) = nullptr;
  zip_int64_t (*name_locate)(zip_t*, const char*, zip_flags_t) = nullptr;
  zip_t* (*open)(const char*, int, int*) = nullptr;
  zip_t* (*open_from_source)(zip_source_t*, int, zip_error_t*) = nullptr;
  zip_source_t* (*source_buffer_create)(const void*, zip_uint64_t, int, zip_error_t*) = nullptr;
  void (*source_free)(zip_source_t*) = nullptr;
  int (*stat_index)(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*) = nullptr;
  void (*stat_init)(zip_stat_t*) = nullptr;
  const char* (*strerror)(zip_t*) = nullptr;
};

ZipFunctions open_library() {
  ZipFunctions f;
  void* library = dlopen(LAUNCHER_ZIP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return f;
  const bool complete =
      bind(library, "zip_discard", f.discard) && bind(library, "zip_error_fini", f.error_fini) &&
      bind(library, "zip_error_init_with_code", f.error_init_with_code) &&
      bind(library, "zip_error_strerror", f.error_strerror) && bind(library, "zip_fclose", f.fclose) &&
      bind(library, "zip_fdopen", f.fdopen) && bind(library, "zip_file_strerror", f.file_strerror) &&
      bind(library, "zip_fopen_index", f.fopen_index) && bind(library, "zip_fread", f.fread) &&
      bind(library, "zip_get_name", f.get_name) && bind(library, "zip_get_num_entries", f.get_num_entries) &&
      bind(library, "zip_name_locate", f.name_locate) && bind(library, "zip_open", f.open) &&
      bind(library, "zip_open_from_source", f.open_from_source) &&
      bind(library, "zip_source_buffer_create", f.source_buffer_create) &&
      bind(library, "zip_source_free", f.source_free) && bind(library, "zip_stat_index", f.stat_index) &&
      bind(library, "zip_stat_init", f.stat_init) && bind(library, "zip_strerror", f.strerror);
  // A library without one of them is not the one built against; none of it is used.
  if (!complete) return ZipFunctions{};
  return f;
}

// Opened once, by whichever thread asks first; the others wait for it.
const ZipFunctions& zip_functions() {
  static const ZipFunctions functions = open_library();
  return functions;
}

// Archives and their files exist only when the library was opened, so a call on one finds it
// loaded.
bool loaded() { return zip_functions().open != nullptr; }

constexpr const char* NOT_LOADED = "libzip could not be loaded";

}  // namespace

extern "C" {

void zip_discard(zip_t* archive) {
  if (loaded()) zip_functions().discard(archive);
}

// Without the library an error holds its code and no text, as a fresh one does.
void zip_error_init_with_code(zip_error_t* error, int code) {
  if (loaded()) {
    zip_functions().error_init_with_code(error, code);
  } else {
    *error = zip_error_t{code, 0, nullptr};
  }
}

void zip_error_fini(zip_error_t* error) {
  if (loaded()) zip_functions().error_fini(error);
}

const char* zip_error_strerror(zip_error_t* error) {
  return loaded() ? zip_functions().error_strerror(error) : NOT_LOADED;
}

int zip_fclose(zip_file_t* file) { return loaded() ? zip_functions().fclose(file) : ZIP_ER_INVAL; }

// The descriptor stays open on failure, as with the library's own.
zip_t* zip_fdopen(int descriptor, int flags, int* error) {
  if (loaded()) return zip_functions().fdopen(descriptor, flags, error);
  if (error != nullptr) *error = ZIP_ER_OPEN;
  return nullptr;
}

const char* zip_file_strerror(zip_file_t* file) { return loaded() ? zip_functions().file_strerror(file) : NOT_LOADED; }

zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return loaded() ? zip_functions().fopen_index(archive, index, flags) : nullptr;
}

zip_int64_t zip_fread(zip_file_t* file, void* buffer, zip_uint64_t length) {
  return loaded() ? zip_functions().fread(file, buffer, length) : -1;
}

const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return loaded() ? zip_functions().get_name(archive, index, flags) : nullptr;
}

zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  return loaded() ? zip_functions().get_num_entries(archive, flags) : -1;
}

zip_int64_t zip_name_locate(zip_t* archive, const char* name, zip_flags_t flags) {
  return loaded() ? zip_functions().name_locate(archive, name, flags) : -1;
}

zip_t* zip_open(const char* path, int flags, int* error) {
  if (loaded()) return zip_functions().open(path, flags, error);
  if (error != nullptr) *error = ZIP_ER_OPEN;
  return nullptr;
}

zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  if (loaded()) return zip_functions().open_from_source(source, flags, error);
  if (error != nullptr) zip_error_init_with_code(error, ZIP_ER_OPEN);
  return nullptr;
}

zip_source_t* zip_source_buffer_create(const void* data, zip_uint64_t length, int free_data, zip_error_t* error) {
  if (loaded()) return zip_functions().source_buffer_create(data, length, free_data, error);
  if (error != nullptr) zip_error_init_with_code(error, ZIP_ER_OPEN);
  return nullptr;
}

void zip_source_free(zip_source_t* source) {
  if (loaded()) zip_functions().source_free(source);
}

int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* stat) {
  return loaded() ? zip_functions().stat_index(archive, index, flags, stat) : -1;
}

// Without the library nothing in the record is valid.
void zip_stat_init(zip_stat_t* stat) {
  if (loaded()) {
    zip_functions().stat_init(stat);
  } else {
    *stat = zip_stat_t{};
  }
}

const char* zip_strerror(zip_t* archive) { return loaded() ? zip_functions().strerror(archive) : NOT_LOADED; }

}  // extern "C"
