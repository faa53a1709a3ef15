// The exact text of conf.json for a record holding the defaults, as "-r" writes it.
#pragma once

#include "build_info.hpp"

#include <string>

inline std::string defaultConfText() {
  return std::string("{\n"
                     "  \"Server\": {\n"
                     "    \"Host\": \"") +
         kDefaultRelayHost +
         "\",\n"
         "    \"Port\": \"443\",\n"
         "    \"Secure\": \"yes\"\n"
         "  },\n"
         "  \"Account\": \"\",\n"
         "  \"Id\": \"1\",\n"
         "  \"ControlPanel\": {\n"
         "    \"Host\": \"127.0.0.1\",\n"
         "    \"Port\": \"40009\"\n"
         "  },\n"
         "  \"Auth\": {\n"
         "    \"User\": \"\",\n"
         "    \"API_key\": \"\"\n"
         "  },\n"
         "  \"Lang\": \"en\"\n"
         "}\n";
}
