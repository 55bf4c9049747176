'use strict';
// Shared by the Node peers: listens and resolves with the port the server got (port 0 picks one).

function listen(server, port, host, ipv6Only) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host, ipv6Only }, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

module.exports = { listen };
