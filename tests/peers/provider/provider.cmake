# The provider fake and its C++ starter, for any test fragment that needs the provider's HTTPS
# services: include(${CMAKE_CURRENT_SOURCE_DIR}/peers/provider/provider.cmake) and link
# kalto_test_provider. Run such tests isolated with --hosts "${KALTO_PROVIDER_HOSTS}".
include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/../node/node.cmake)

add_library(kalto_test_provider STATIC ${CMAKE_CURRENT_LIST_DIR}/ProviderFake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChatPlatformFake.cpp)
target_include_directories(kalto_test_provider PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(kalto_test_provider PRIVATE
  KALTO_PROVIDER_FAKE_DIR="${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(kalto_test_provider PUBLIC Qt6::Core Qt6::Network
  PRIVATE kalto_test_node kalto_build_config kalto_options)
