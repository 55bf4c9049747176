'use strict';
// The sign-in gateway on the integrations host: start redirect with a device code, the
// device-code exchange (202 until approved, then tokens) and the token refresh.

function register(router, state, options) {
  const base = options.gatewayPath;
  const host = options.integrationsHost;

  router.add('start', { method: 'GET', host, path: `${base}start` }, ({ url }) => {
    const code = state.newDeviceCode();
    const location =
      state.config.location ||
      `https://${options.authHost}/authorize?client=softphone&state=${encodeURIComponent(
        url.searchParams.get('state') || '',
      )}`;
    return { status: 302, headers: { Location: location, 'X-Kalto-Device-Code': code } };
  });

  router.add('exchange-device-code', { method: 'POST', host, path: `${base}exchange-device-code` }, ({ json }) => {
    const code = json && json.device_code;
    const record = typeof code === 'string' ? state.deviceCodes.get(code) : undefined;
    if (!record) return { status: 400, json: { error: 'invalid_grant' } };
    if (record.pending > 0) {
      record.pending -= 1;
      return { status: 202, json: { status: 'authorization_pending' } };
    }
    state.deviceCodes.delete(code);
    return { status: 200, json: state.issueTokens() };
  });

  router.add('refresh', { method: 'POST', host, path: `${base}refresh` }, ({ json }) => {
    const token = json && json.refresh_token;
    if (typeof token !== 'string' || !state.refreshTokens.has(token))
      return { status: 400, json: { error: 'invalid_grant' } };
    if (state.config.rotateRefresh) {
      state.refreshTokens.delete(token);
      return { status: 200, json: state.issueTokens() };
    }
    return { status: 200, json: state.issueTokens({ withRefreshToken: false }) };
  });
}

module.exports = { register };
