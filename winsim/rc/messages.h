// Message-text files (.mc) into message tables and the header of their symbolic names.
#pragma once

#include "common.h"

namespace rc {

struct MessageCatalogue {
    std::vector<Resource> Resources; // one RT_MESSAGETABLE (name 1) per language
    std::string Header;              // the ids, as the message compiler's header gives them
};

MessageCatalogue ParseMessages(const std::filesystem::path &file);

} // namespace rc
