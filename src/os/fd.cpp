#include "os/fd.hpp"

#include <unistd.h>

namespace os {

void Fd::reset(int fd) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

} // namespace os
