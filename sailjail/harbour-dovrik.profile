# Installed as /etc/sailjail/permissions/harbour-dovrik.profile, the
# launcher adds it to the sandbox of this application. It lets the client
# own the platform's e-mail UI name, where notification actions, compose
# requests, mailto: links and shares arrive; no permission grants it.
dbus-user.own com.jolla.email.ui
