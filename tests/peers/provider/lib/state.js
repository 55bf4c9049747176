'use strict';
// What the fake provider remembers between requests: issued device codes and tokens, and the
// behaviour a test has configured. Reset as a whole through the control server.

const crypto = require('node:crypto');

function defaultConfig() {
  return {
    // 202 answers to an exchange before the user "approves" in the browser.
    pendingApprovals: 1,
    // true: every refresh issues a new refresh token and revokes the old one;
    // false: the refresh answer carries no refresh token and the old one stays valid.
    rotateRefresh: true,
    expiresIn: 3600,
    // Location of the start redirect; null gives an authorization page on the auth host.
    location: null,
    preferences: {
      account: { id: 77, name: 'Empresa Teste' },
      user: { id: 501, name: 'Maria Teste', email: 'maria@example.com' },
      softphone: { ramal: '1001', sipPassword: 'sip-secret-1001', transport: 'udp' },
    },
  };
}

class State {
  constructor() {
    this.reset();
  }

  reset() {
    this.config = defaultConfig();
    this.deviceCodes = new Map();
    this.accessTokens = new Set();
    this.refreshTokens = new Set();
  }

  configure(changes) {
    Object.assign(this.config, changes);
  }

  newDeviceCode() {
    const code = `dc-${crypto.randomBytes(12).toString('hex')}`;
    this.deviceCodes.set(code, { pending: this.config.pendingApprovals });
    return code;
  }

  issueTokens({ withRefreshToken = true } = {}) {
    const accessToken = `at-${crypto.randomBytes(16).toString('hex')}`;
    this.accessTokens.add(accessToken);
    const answer = { access_token: accessToken, token_type: 'Bearer', expires_in: this.config.expiresIn };
    if (withRefreshToken) {
      const refreshToken = `rt-${crypto.randomBytes(16).toString('hex')}`;
      this.refreshTokens.add(refreshToken);
      answer.refresh_token = refreshToken;
    }
    return answer;
  }

  snapshot() {
    return {
      config: this.config,
      deviceCodes: [...this.deviceCodes.keys()],
      accessTokens: [...this.accessTokens],
      refreshTokens: [...this.refreshTokens],
    };
  }
}

module.exports = { State };
