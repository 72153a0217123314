# The system backend over the kestrimon_audio device library.
add_library(ka_core_audio ${CMAKE_CURRENT_SOURCE_DIR}/core_audio.cpp)
target_include_directories(ka_core_audio PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_link_libraries(ka_core_audio PUBLIC ka_audio kestrimon_audio)

kestrimon_add_test(audio_core_audio_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_audio_test.cpp
  LIBS ka_core_audio kestrimon_audio_sim LABELS unit)

# The same tests' second half, against the real PulseAudio server.
kestrimon_audio_service_test(audio_core_audio_pulse_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/core_audio_test.cpp ${PROJECT_SOURCE_DIR}/kestrimon-audio/tests/pulse_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/../server/test_support.cpp
  LIBS ka_core_audio kestrimon_audio_sim ka_server ka_store ka_agent)
target_compile_definitions(audio_core_audio_pulse_test PRIVATE KESTRIMON_WITH_SOUND_SERVER)
