# The build's settings, in one place. They reach the code only through the generated
# header kalto_build_config.h.
set(KALTO_VERSION "0.2.8")
set(KALTO_APPLICATION_NAME "Kalto")
set(KALTO_APPLICATION_ID "br.com.kalto.Softphone")

# The provider's hosts.
set(KALTO_SIP_HOST "sip.kalto.com.br")
set(KALTO_API_HOST "api.kalto.com.br")
set(KALTO_AUTH_HOST "auth.kalto.com.br")
set(KALTO_INTEGRATIONS_HOST "integrations.kalto.com.br")
set(KALTO_GATEWAY_PATH "/kalto-softphone/oauth/")
set(KALTO_PREFERENCES_PATH "/v3/preferences")
set(KALTO_CHAT_HOST "chat.kalto.com.br")
set(KALTO_CDN_HOST "cdn.kalto.com.br")
set(KALTO_OBJECT_STORAGE_SUFFIX ".objects.kaltostorage.net")
set(KALTO_PROVIDER_DOMAIN_SUFFIX ".kalto.com.br")

# Every host the program may reach; tests map these to loopback inside a private namespace.
set(KALTO_PROVIDER_HOSTS ${KALTO_SIP_HOST} ${KALTO_API_HOST} ${KALTO_AUTH_HOST}
    ${KALTO_INTEGRATIONS_HOST} ${KALTO_CHAT_HOST} ${KALTO_CDN_HOST})
