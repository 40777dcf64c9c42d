<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1">
<context>
    <name>MailService</name>
    <message>
        <source>no connection to the session bus</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>refused, without a reason given</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>harbour-dovrik</name>
    <message>
        <source>Subject</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Body</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>MIME type</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Asking the service manager…</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open message</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Message id</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open inbox</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Account id</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open combined inbox</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Compose</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>To</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cc</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Bcc</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Share</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The service manager accepted the restart.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restart failed: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Dovrik shell console</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>E-mail hand-off</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Take over the e-mail entry points</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This shell holds %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>This shell does not hold %1.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Diagnostics</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Debug logging</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Sync issues: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Clear</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Mail service</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Restart mail service</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Requests received: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Nothing yet. Requests from other applications show up here, newest first.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
