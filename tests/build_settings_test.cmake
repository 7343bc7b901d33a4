# Configures the project in a scratch build directory with one build setting at a time and
# checks what configuration makes of it: a value of the wrong form stops it with a message
# that names the setting, and a value of the right form passes that setting's check. The
# settings go into C++ strings, so a quote or a backslash is refused in each.
#
#   cmake -DSOURCE_DIR=<project> -DSCRATCH_DIR=<dir> -P tests/build_settings_test.cmake
#
# Only the configure step runs. The scratch directory keeps its cache from one row to the next
# (so the compilers are looked up once); each row first drops every PARLOMO_ entry.
cmake_minimum_required(VERSION 3.25)

set(modulus_342 "")
foreach(i RANGE 1 38)
  string(APPEND modulus_342 "ri9pv8lM-")
endforeach()
string(SUBSTRING "${modulus_342}" 0 341 modulus_341)
set(modulus_342 "${modulus_341}A")

# The model's five files, as records of the right form.
set(zeros "0000000000000000000000000000000000000000000000000000000000000000")
set(config "config.json:90:${zeros}")
set(model "model.bin:4096:${zeros}")
set(preprocessor "preprocessor_config.json:46:${zeros}")
set(tokenizer "tokenizer.json:45:${zeros}")
set(vocabulary "vocabulary.json:38:${zeros}")
set(model_files "${config},${model},${preprocessor},${tokenizer},${vocabulary}")
set(model_base "https://localhost:47445/models/faster-whisper-large-v3-turbo-ct2/resolve/1e2a3d1c6bd8a2a4d6e50caa92d49e2ae56c784b/")

# Setting | value | whether configuration accepts it; "," stands for the ";" of a list.
set(rows
  "PARLOMO_CLOUD_URL|not-a-url|refused"
  "PARLOMO_CLOUD_URL|https://realtime.parlomo.app/v1/realtime|refused"
  "PARLOMO_CLOUD_URL|wss:///v1/realtime|refused"
  "PARLOMO_CLOUD_URL|wss://realtime.parlomo.app/v1/real time|refused"
  "PARLOMO_CLOUD_URL|wss://realtime.parlomo.app/v1/\"realtime|refused"
  "PARLOMO_CLOUD_URL|wss://realtime.parlomo.app\\x/v1/realtime|refused"
  "PARLOMO_CLOUD_URL|wss://localhost:47443/v1/realtime|accepted"
  "PARLOMO_CLOUD_URL|ws://127.0.0.1:9000/v1/realtime|accepted"
  "PARLOMO_UPDATE_PUBLIC_MODULUS|abc|refused"
  "PARLOMO_UPDATE_PUBLIC_MODULUS|${modulus_341}|refused"
  "PARLOMO_UPDATE_PUBLIC_MODULUS|${modulus_341}=|refused"
  "PARLOMO_UPDATE_PUBLIC_MODULUS|${modulus_342}|accepted"
  "PARLOMO_UPDATE_PUBLIC_EXPONENT|!!|refused"
  "PARLOMO_UPDATE_PUBLIC_EXPONENT|AQA|refused"
  "PARLOMO_UPDATE_PUBLIC_EXPONENT|AQ+B|refused"
  "PARLOMO_UPDATE_PUBLIC_EXPONENT|AQAB|accepted"
  "PARLOMO_UPDATE_HOSTS|onlyone|refused"
  "PARLOMO_UPDATE_HOSTS|a.example,b.example,c.example|refused"
  "PARLOMO_UPDATE_HOSTS|Updates.parlomo.app,downloads.parlomo.app|refused"
  "PARLOMO_UPDATE_HOSTS|updates.parlomo.app,|refused"
  "PARLOMO_UPDATE_HOSTS|localhost,127.0.0.1|accepted"
  "PARLOMO_UPDATE_API_ROOT|http://x/path|refused"
  "PARLOMO_UPDATE_API_ROOT|http://updates.parlomo.app|refused"
  "PARLOMO_UPDATE_API_ROOT|https://updates.parlomo.app/|refused"
  "PARLOMO_UPDATE_API_ROOT|https://updates.parlomo.app/api|refused"
  "PARLOMO_UPDATE_API_ROOT|https://updates\"parlomo.app|refused"
  "PARLOMO_UPDATE_API_ROOT|https://localhost:47444|accepted"
  "PARLOMO_MODELS_BASE|https://a\"b|refused"
  "PARLOMO_MODELS_BASE|https://models\\parlomo.app|refused"
  "PARLOMO_MODELS_BASE|http://models.parlomo.app|refused"
  "PARLOMO_MODELS_BASE|https://models.parlomo.app/|refused"
  "PARLOMO_MODELS_BASE|https://localhost:47445|accepted"
  "PARLOMO_WHISPER_MODEL_BASE|https://huggingface.co/parlomo/resolve/x\"y/|refused"
  "PARLOMO_WHISPER_MODEL_BASE|https://hugging\\face.co/parlomo/resolve/xy/|refused"
  "PARLOMO_WHISPER_MODEL_BASE|https://huggingface.co/parlomo/resolve/xy|refused"
  "PARLOMO_WHISPER_MODEL_BASE|${model_base}|accepted"
  "PARLOMO_WHISPER_MODEL_FILES|${model}|refused"
  "PARLOMO_WHISPER_MODEL_FILES|${config},${model},${preprocessor},${tokenizer}|refused"
  "PARLOMO_WHISPER_MODEL_FILES|${model},${config},${preprocessor},${tokenizer},${vocabulary}|refused"
  "PARLOMO_WHISPER_MODEL_FILES|${model_files},${config}|refused"
  "PARLOMO_WHISPER_MODEL_FILES|${config},model.bin:4096:abc,${preprocessor},${tokenizer},${vocabulary}|refused"
  "PARLOMO_WHISPER_MODEL_FILES|${config},model.bin:1234567890123456789:${zeros},${preprocessor},${tokenizer},${vocabulary}|refused"
  "PARLOMO_WHISPER_MODEL_FILES|con\"fig.json:90:${zeros},${model},${preprocessor},${tokenizer},${vocabulary}|refused"
  "PARLOMO_WHISPER_MODEL_FILES|${model_files}|accepted"
)

set(failures "")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 value)
  list(GET fields 2 expected)
  string(REPLACE "," ";" value "${value}")
  # Configuration names every setting of the wrong form before it stops, so a bad value of
  # another setting stops it early while showing that the row's own value was checked.
  set(stopper PARLOMO_UPDATE_HOSTS)
  if(name STREQUAL stopper)
    set(stopper PARLOMO_CLOUD_URL)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -G Ninja -U PARLOMO_*
            -DPARLOMO_BUILD_TESTS=OFF "-D${name}=${value}" -D${stopper}=stop-here
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "${name} must" named)
  string(FIND "${err}" "${stopper} must" stopped_later)
  if(status EQUAL 0)
    list(APPEND failures "${name}='${value}': configuration went through")
  elseif(expected STREQUAL "refused" AND named EQUAL -1)
    list(APPEND failures "${name}='${value}': configuration did not name the setting:\n${err}")
  elseif(expected STREQUAL "accepted" AND (NOT named EQUAL -1 OR stopped_later EQUAL -1))
    list(APPEND failures "${name}='${value}': refused:\n${err}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
