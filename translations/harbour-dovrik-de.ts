<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>MailService</name>
    <message>
        <source>no connection to the session bus</source>
        <translation>keine Verbindung zum Sitzungsbus</translation>
    </message>
    <message>
        <source>refused, without a reason given</source>
        <translation>abgelehnt, ohne Angabe von Gründen</translation>
    </message>
</context>
</TS>
