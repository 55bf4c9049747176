'use strict';
// The REST service's account preferences on the API host, behind a bearer token.

function register(router, state, options) {
  router.add('preferences', { method: 'GET', host: options.apiHost, path: options.preferencesPath }, ({ req }) => {
    const match = /^Bearer (.+)$/.exec(req.headers.authorization || '');
    if (!match || !state.accessTokens.has(match[1])) return { status: 401, json: { error: 'invalid_token' } };
    return { status: 200, json: state.config.preferences };
  });
}

module.exports = { register };
